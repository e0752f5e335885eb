/* Stand-in authentication library without the entry "sqlauth". */
__attribute__((visibility("default"))) int other_entry(void) { return 3; }
