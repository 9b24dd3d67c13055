#include "app/startup.hpp"

#include <pthread.h>

int main() {
  pthread_setname_np(pthread_self(), "main");
  return quorvelle::app::run();
}
