// A scripted peer of the generic test program that writes its own reply
// bytes, for the faults a client must survive. One peer serves one TCP
// connection at a time, or UDP datagrams, on 127.0.0.1 in a thread of its
// own. Procedure 1 answers its unsigned argument plus one.
#pragma once

#include <stdint.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rawpeer {

enum class Fault {
  None,
  StaleXid,           // a reply with another transaction id first
  GarbageResults,     // a success reply without its result
  CloseMidReply,      // part of a fragment, then the connection closes
  OversizedFragment,  // a fragment header of 0x7fffff00 bytes
  ZeroProbes,         // 4-byte zero words while the request is still coming
  ProgUnavail,
  ProgMismatch,  // low 1, high 2
  ProcUnavail,
  GarbageArgs,
  SystemErr,
  RejectedCred,  // AUTH_ERROR with REJECTEDCRED for flavour 30013, else served
  BadCred,       // AUTH_ERROR with BADCRED for every call
  TooWeak,       // AUTH_ERROR with TOOWEAK for every call
  Vrdn,          // flavour 30013: kind-1 verifiers; short handles refused while reject_short
  DropFirstTwo,  // UDP: the first two datagrams get no answer
  ShortDatagram,  // UDP: a 3-byte datagram and a stale reply before the answer
  Silent,         // never answers
  // Servers that would hold a call without end:
  StaleXidFlood,   // replies with another transaction id, again and again
  EmptyFragments,  // endless empty fragments, never a last one
  HugeRecord,      // a 2 GB record that starts as another call's reply, then trickles
  NotAReply,       // a whole record that is no reply message
  TruncatedReply,  // the first two words of a reply as a whole record
};

class Peer {
 public:
  // On 127.0.0.1:port (0: a free port). Returns once the serving thread
  // waits for requests, so that a test may fork then: a child forked while
  // a thread is still starting can inherit a sanitizer runtime lock held
  // and hang in its first allocation.
  Peer(Fault f, bool udp, uint16_t port = 0);
  ~Peer();
  uint16_t port() const { return port_; }
  // Requests seen (datagrams for UDP).
  int requests() const { return requests_.load(); }
  // Credential kinds of flavour-30013 requests, in order (Vrdn).
  std::vector<uint32_t> kinds();
  std::atomic<bool> reject_short{false};
  // The first `answer_first` requests get the plain answer, the fault
  // only the later ones (a peer that stalls once a connection is made).
  std::atomic<int> answer_first{0};

 private:
  void serve_tcp();
  void serve_udp();
  bool one_tcp_request(int fd);
  // Sends `b` again and again until the client goes or the peer stops.
  void flood(int fd, const std::string& b, useconds_t pause);

  Fault fault_;
  bool udp_;
  int sock_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  std::atomic<int> requests_{0};
  std::mutex lock_;
  std::vector<uint32_t> kinds_;
  std::thread th_;
};

}  // namespace rawpeer
