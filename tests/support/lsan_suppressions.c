/* LeakSanitizer reads this list at start-up: allocations that system
   libraries keep for the life of the process. */
const char* __lsan_default_suppressions(void);
const char* __lsan_default_suppressions(void) {
  return "leak:libfontconfig\n"
         "leak:libglib-2.0\n"
         "leak:libgobject-2.0\n"
         "leak:libgio-2.0\n"
         "leak:libsecret-1\n";
}
