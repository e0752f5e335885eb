// One file resource database shared by several threads: every change is
// kept and the file reads back whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qev/qev.h"

TEST(FileDbThreads, ConcurrentChangesAreAllKept) {
  char tmpl[] = "/tmp/qevthrXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto* d = static_cast<resdb_filedesc*>(calloc(1, sizeof(resdb_filedesc)));
  std::snprintf(d->name, sizeof d->name, "%s/t.res", dir.c_str());
  d->types = vallist_build("thing", nullptr);
  resdb* db = nullptr;
  ASSERT_EQ(resdb_file(d, RESDB_RDWR, 0600, &db), nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([db, t] {
      for (int i = 0; i < 20; ++i) {
        resource r{};
        attrlist_add(&r.attrs, "type", "thing");
        // Names such as "2-17" are distinct across threads, so no two creates describe the same
        // resource.
        attrlist_add(&r.attrs, "name", (std::to_string(t) + "-" + std::to_string(i)).c_str());
        EXPECT_EQ(RESDB_CREATE(db, &r), nullptr);
        // The update goes out with a sequence number one above what the record holds after the
        // create.
        r.rid.seq += 1;
        EXPECT_EQ(RESDB_UPDATE(db, &r), nullptr);
        residlist* ids = nullptr;
        // Listing runs among the other threads' changes. The limit of 1000 is far above the 80
        // resources that can exist.
        EXPECT_EQ(RESDB_GETIDS(db, nullptr, 1000, &ids), nullptr);
        residlist_free(ids);
        attrlist_free(r.attrs);
      }
      T_threadexit();
    });
  for (auto& t : ts) t.join();
  // Closing and opening again makes the count below come from the file, not from what the first
  // handle held.
  RESDB_CLOSE(db);
  db = nullptr;
  ASSERT_EQ(resdb_file(d, RESDB_RDWR, 0600, &db), nullptr);
  residlist* ids = nullptr;
  ASSERT_EQ(RESDB_GETIDS(db, nullptr, 1000, &ids), nullptr);
  int n = 0;
  for (residlist* i = ids; i != nullptr; i = i->next) ++n;
  // Four threads times 20 creates. A lost create gives fewer, and an update that added instead of
  // replacing gives more.
  EXPECT_EQ(n, 80);
  residlist_free(ids);
  RESDB_CLOSE(db);
  vallist_free(d->types);
  free(d);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}
