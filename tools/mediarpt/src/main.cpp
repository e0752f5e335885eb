// mediarpt: reports on the storage server's media database.
#include "mediarpt.h"

int main(int argc, char** argv) { return mediarpt_main(argc, argv); }
