/* The authentication library of the tests, built as libvornauth.so: its
   entry "sqlauth" receives a server entry's settings record and accepts it
   unchanged (1). */
__attribute__((visibility("default"))) int sqlauth(char* rec) {
  (void)rec;
  return 1;
}
