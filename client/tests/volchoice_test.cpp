// Clone choice, the volume-id list, the local-caller check and the
// attribute-message switch.
#include <arpa/inet.h>
#include <cbx/cbxstate.h>
#include <cbx/volchoice.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cbx_test_util.h"

namespace {

// Feeds small hand-built inputs to library functions and compares the returned value or pointer
// with the expected one. Inputs are built in local variables, with Clones and FakeXprt wrapping
// raw structs that would be tedious to fill in by hand. Two things outlive a single check, the
// CBX_LOCAL_UNRESERVED environment variable and the cattr switch, so the tests that touch them end
// by unsetting the one and zeroing the other.
TEST(VolumeIds, AddedOnceGrowingTwoAtATime) {
  volid_t* list = nullptr;
  int32_t n = 0;
  // The second 5 is a duplicate: it still returns 1, but the count stays at 2.
  for (volid_t id : {5u, 6u, 5u}) EXPECT_EQ(add_vid(id, &list, &n), 1);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(list[0], 5u);
  EXPECT_EQ(list[1], 6u);
  for (volid_t id = 10; id < 30; ++id) EXPECT_EQ(add_vid(id, &list, &n), 1);
  // 2 entries plus the 20 ids from 10 to 29; the last one sits at index 21, so order survives the
  // repeated growth.
  EXPECT_EQ(n, 22);
  EXPECT_EQ(list[21], 29u);
  free(list);
}

// Owns the arrays that ss points into, so it must outlive every use of ss. Don't copy one: the
// copy's pointers would still lead to the original's vectors.
struct Clones {
  explicit Clones(std::vector<std::pair<uint32_t, std::vector<volid_t>>> spec) {
    for (auto& [flags, vols] : spec) {
      frags.emplace_back();
      for (volid_t v : vols) {
        ssfrag_t f{};
        f.volid = v;
        frags.back().push_back(f);
      }
      ssclone_t c{};
      c.flags = flags;
      clones.push_back(c);
    }
    // Pointers are taken only now, since push_back in the loop above may move the elements.
    for (size_t i = 0; i < clones.size(); ++i) {
      clones[i].frags.frags_len = static_cast<u_int>(frags[i].size());
      clones[i].frags.frags_val = frags[i].data();
    }
    ss.clones.clones_len = static_cast<u_int>(clones.size());
    ss.clones.clones_val = clones.data();
  }
  std::vector<std::vector<ssfrag_t>> frags;
  std::vector<ssclone_t> clones;
  ss_t ss{};
};

TEST(PickOneClone, FragmentsOnGivenVolumesAndSuspectClones) {
  volid_t mounted[] = {7};
  Clones a({{0x10000, {7}}, {0, {7}}});
  // Both clones lie on mounted volume 7; the one without the 0x10000 flag wins although it comes
  // second.
  EXPECT_EQ(pick_one_clone(&a.ss, mounted, 1, 0), &a.clones[1]);
  Clones b({{0x10000, {9}}});
  EXPECT_EQ(pick_one_clone(&b.ss, mounted, 1, 0), nullptr);
  // Volume 9 isn't mounted, so this clone is returned only when the last argument is 1.
  EXPECT_EQ(pick_one_clone(&b.ss, mounted, 1, 1), &b.clones[0]);
  // A 0x20000 clone is preferred to a 0x10000 one as the fallback and
  // needs no permission.
  Clones c({{0x10000, {9}}, {0x20000, {8}}, {0x10000, {9}}});
  EXPECT_EQ(pick_one_clone(&c.ss, mounted, 1, 0), &c.clones[1]);
  Clones none({});
  EXPECT_EQ(pick_one_clone(&none.ss, mounted, 1, 1), nullptr);
  EXPECT_EQ(pick_one_clone(nullptr, mounted, 1, 1), nullptr);
}

// A service transport whose current caller is addr.
struct FakeXprt {
  explicit FakeXprt(const char* ip, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sin.sin_addr);
    memcpy(x.xp_raddr, &sin, sizeof sin);
    x.xp_sock = -1;
  }
  CN_SVCXPRT x{};
};

TEST(LocalRootClnt, ReservedPortsLoopbackAndLocalSockets) {
  unsetenv("CBX_LOCAL_UNRESERVED");
  EXPECT_EQ(local_root_clnt(nullptr, 1), 1);
  // 800 is below 1024, hence a reserved port; 2000 further down is not.
  FakeXprt reserved("127.0.0.1", 800);
  EXPECT_EQ(local_root_clnt(&reserved.x, 1), 1);
  FakeXprt unreserved("127.0.0.1", 2000);
  EXPECT_EQ(local_root_clnt(&unreserved.x, 1), 0) << "anyone here can use an unreserved port";
  setenv("CBX_LOCAL_UNRESERVED", "1", 1);
  EXPECT_EQ(local_root_clnt(&unreserved.x, 1), 1);
  unsetenv("CBX_LOCAL_UNRESERVED");
  // The port is reserved, but the address isn't loopback.
  FakeXprt remote("10.1.2.3", 800);
  EXPECT_EQ(local_root_clnt(&remote.x, 1), 0);
  CN_SVCXPRT other{};
  uint16_t fam = 99;
  memcpy(other.xp_raddr, &fam, sizeof fam);
  EXPECT_EQ(local_root_clnt(&other, 1), 0);
  // A local socket: the peer's uid decides.
  int sv[2];
  // This process creates both ends, so the peer's uid is its own and the expected result depends
  // on who runs the test.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  CN_SVCXPRT local{};
  fam = AF_UNIX;
  memcpy(local.xp_raddr, &fam, sizeof fam);
  local.xp_sock = sv[0];
  EXPECT_EQ(local_root_clnt(&local, 1), getuid() == 0 ? 1 : 0);
  close(sv[0]);
  close(sv[1]);
}

TEST(CattrMessages, SwitchIsTheThreads) {
  set_DisableCattrMess(1);
  EXPECT_EQ(cbx_get_t()->disable_cattr_mess, 1);
  set_DisableCattrMess(0);
  EXPECT_EQ(cbx_get_t()->disable_cattr_mess, 0);
}

}  // namespace
