#include "lib/startup.hpp"

#include <pthread.h>

int main() {
  pthread_setname_np(pthread_self(), "main");
  return quorvelle::lib::run();
}
