// The save road on a session record, with the server calls replaced by a
// recording stand-in: the save-file header and the data sections byte for
// byte against their layouts, the filter chain, the votes, the commit and
// its failure, terminate during a transaction, Quit, opaque data.
#include "saveroad_fixture.h"

namespace {

// The first comparison comes before BSAEndData and so shows that BSACreateObject writes the whole
// header itself. BSAEndData then adds only the three zero words of end_bytes, with no empty data
// section between them.
TEST_F(SaveRoad, HeaderAndNoSectionForANullBlock) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(stream(), header_bytes(0));
  // The caller's descriptor holds the copy id, restore order and create time.
  EXPECT_EQ(d.copyId.high, kSsid);
  EXPECT_EQ(d.copyId.low, 0u);
  EXPECT_EQ(d.restoreOrder.high, kSsid);
  EXPECT_EQ(cbbsa_mktime(&d.createTime), kApproved);
  ASSERT_EQ(BSAEndData(h), 0);
  Bytes want = header_bytes(0);
  const Bytes end = end_bytes();
  want.insert(want.end(), end.begin(), end.end());
  EXPECT_EQ(stream(), want);
  // BSAEndData has taken BSACreateObject off the stack, while the transaction stays open for a
  // further object.
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn}));
  // The name is made from the descriptor's owner and object space, "SM" and "/space".
  EXPECT_EQ(s->options.saveset_name, std::string("SM:/space"));
}

// With 65522 usable bytes, 65535 gives sections of 65522 and 13, and 65522 gives exactly one with
// no empty one after it. The 10 bytes give one section padded to 12, and 200000 gives three full
// sections and one of 3434.
TEST_F(SaveRoad, SectionsAreCutAtTheUsableSize) {
  // Default read size 65535: buffer 65592, usable 65592 - 56 - 14 = 65522.
  struct Case {
    size_t n;
    // Chooses the block with 32-bit lengths. The lengths of DataBlock are cast to 16 bits, where
    // 200000 would shrink to 3392.
    bool wide;
  };
  for (const Case c : {Case{65535, false}, Case{65522, false}, Case{10, false}, Case{200000, true}}) {
    SCOPED_TRACE(c.n);
    const Bytes data = pattern(c.n);
    ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
    // Marks the end of this object's header, so that only what the send adds is compared below.
    const size_t start = stream().size();
    if (c.wide) {
      DataBlock32 b{static_cast<uint32_t>(c.n), static_cast<uint32_t>(c.n), const_cast<uint8_t*>(data.data())};
      ASSERT_EQ(_cbbsa_senddata32(h, &b), 0);
    } else {
      DataBlock b{static_cast<uint16_t>(c.n), static_cast<uint16_t>(c.n), const_cast<uint8_t*>(data.data())};
      ASSERT_EQ(BSASendData(h, &b), 0);
    }
    EXPECT_EQ(Bytes(stream().begin() + start, stream().end()), sections(data, 65522));
    // byte_count counts the caller's bytes, without section headers or padding.
    EXPECT_EQ(s->saveset->object->byte_count, c.n);
    ASSERT_EQ(BSAEndData(h), 0);
  }
  // Four objects of one transaction: one save set, offsets rising.
  std::vector<uint32_t> offsets;
  // The done list has the newest object first, so each offset goes in at the front to get back the
  // order of saving.
  for (cbbsa_object_t* o = s->saveset->done; o; o = o->next) {
    EXPECT_EQ(o->wire_copyid.left, kSsid);
    EXPECT_EQ(o->save_record.sr_savetime, kApproved);
    offsets.insert(offsets.begin(), o->wire_copyid.right);
  }
  ASSERT_EQ(offsets.size(), 4u);
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_GT(offsets[i], offsets[i - 1]);
  // The first object opens the server session and the other three share it; a second start would
  // give them a save set of their own.
  EXPECT_EQ(server.starts, 1);
}

// A block that is refused, or that holds no bytes, must leave both the stream and the call stack
// as they were, so the caller can go on sending to the same object.
TEST_F(SaveRoad, DataBlockEdges) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  const size_t start = stream().size();
  char buf[10] = {};
  // Six bytes are claimed in a buffer of five, so the count is refused before the buffer is read.
  DataBlock bad{5, 6, buf};
  EXPECT_EQ(BSASendData(h, &bad), BSA_RC_INVALID_DATABLOCK);
  // A count of zero with a real buffer is a success, but it writes no section.
  DataBlock none{10, 0, buf};
  EXPECT_EQ(BSASendData(h, &none), 0);
  EXPECT_EQ(BSASendData(h, nullptr), BSA_RC_NULL_DATABLOCK);
  DataBlock nobuf{10, 4, nullptr};
  EXPECT_EQ(BSASendData(h, &nobuf), BSA_RC_NULL_BUFFER);
  EXPECT_EQ(stream().size(), start);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn, ID_BSACreateObject}));
}

// The block's two lengths are zero and its buffer starts with a four-byte length, low byte first,
// then that many bytes. Such a block becomes the opaque field at the end of the descriptor, and no
// data section is written for it.
TEST_F(SaveRoad, OpaqueDataTravelsInTheDescriptor) {
  uint8_t block[4 + 5] = {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
  DataBlock b{0, 0, block};
  ASSERT_EQ(BSACreateObject(h, &d, &b), 0);
  EXPECT_EQ(stream(), header_bytes(0, Bytes{'a', 'b', 'c', 'd', 'e'}));
  uint32_t n = 0;
  void* copy = nullptr;
  // The call hands out a copy that belongs to the caller, who has to free it.
  ASSERT_EQ(_cbbsa_get_opaque_data(h, &n, &copy), 0);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(memcmp(copy, "abcde", 5), 0);
  free(copy);
  EXPECT_EQ(_cbbsa_get_opaque_data(h, nullptr, &copy), CBBSA_RC_BAD_PARAMETER);
}

// The chain works from the inside out: the data section is scrambled, the result compressed, and
// the CRC put around that. The test first checks the nested headers word by word, then unwraps the
// stream to get the data back.
TEST_F(SaveRoad, FiltersWrapEachSection) {
  s->options.checksum = 1;
  // The switch is read without regard to case here: "True" turns compression on just as "true"
  // does in the reader test below.
  s->options.compression = strdup("True");
  s->options.encryption = strdup("true");
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  const size_t start = stream().size();
  Bytes zeros(70000, 0);  // compressible: 0x1700 around 0x1600 around 0x1400 around 0x3400
  // 70000 bytes are cut into sections of 65522 and 4478; the header checks below look at the first
  // one.
  DataBlock32 b{70000, 70000, zeros.data()};
  ASSERT_EQ(_cbbsa_senddata32(h, &b), 0);
  Bytes got(stream().begin() + start, stream().end());
  ASSERT_GE(got.size(), 32u);
  // Reads a big-endian word. The first byte is widened to unsigned before the shift by 24, since a
  // byte of 0x80 or more would not fit a signed int there.
  auto be = [&](size_t off) { return uint32_t{got[off]} << 24 | got[off + 1] << 16 | got[off + 2] << 8 | got[off + 3]; };
  EXPECT_EQ(be(0), 0x1700u);
  // The CRC wrapper takes twelve bytes, for its type, length and CRC, so the compressed section's
  // own header starts at 12 and its content at 20.
  EXPECT_EQ(be(12), 0x1600u);
  EXPECT_EQ(be(20), 0x1400u);  // inner header of the compressed section
  // The scrambled section holds the plain section whole: 65522 data bytes plus the 8 bytes of its
  // type and length.
  EXPECT_EQ(be(24), 65522u + 8);
  // The CRC covers the wrapped section from its header, length-of-data bytes.
  const uint32_t len = be(4) - 12;
  // The sum starts at byte 12, past the wrapper's own three words, so the CRC does not cover
  // itself.
  EXPECT_EQ(be(8), posix_crc(got.data() + 12, len));
  // Read back through the engine: the same bytes.
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(got.data()), static_cast<u_int>(got.size()), XDR_DECODE);
  Bytes back;
  save_handle fh;
  xfer_handle_init(&fh, -1, 1);
  asm_t* a = asm_state();
  // The loop stops on the number of bytes recovered, because the object is still open and the
  // stream has no end section to stop at.
  while (back.size() < zeros.size()) {
    asdf_hdr* sec = nullptr;
    // The read buffer is kept in the engine's state and handed in again for each section, so the
    // bytes are copied to `back` before the next read.
    ASSERT_EQ(asdf_read_section(&x, 1, &sec, &a->pri_alloc, &a->pri_start, &a->pri_size), 1);
    // One call takes off the whole chain and gives the plain 0x3400 section, whose data follows
    // its header directly.
    asdf_hdr* in = asdf_unwrap_section(sec, &fh);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->type, 0x3400u);
    const auto* p = reinterpret_cast<const uint8_t*>(in + 1);
    back.insert(back.end(), p, p + in->length);
  }
  xdr_destroy(&x);
  EXPECT_EQ(back, zeros);
  EXPECT_EQ(fh.status, ASM_DONE);
}

// A vote that is neither commit nor abort must change nothing: the stack, the save set and the
// server session stay, and the caller can vote again.
TEST_F(SaveRoad, InvalidVoteKeepsTheTransaction) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  EXPECT_EQ(BSAEndTxn(h, static_cast<Vote>(7)), BSA_RC_INVALID_VOTE);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn}));
  EXPECT_EQ(server.ends, 0);
  ASSERT_NE(s->saveset, nullptr);
  EXPECT_EQ(s->saveset->open, 1);
  // With an object open, too.
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  // The vote's value is checked before the rule about open objects, so the answer is the invalid
  // vote and not the bad sequence that a commit gets next.
  EXPECT_EQ(BSAEndTxn(h, static_cast<Vote>(7)), BSA_RC_INVALID_VOTE);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn, ID_BSACreateObject}));
  // A commit cannot close an object that is still open. The refusal leaves BSACreateObject on the
  // stack, so the object can still be ended or aborted.
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), BSA_RC_BAD_CALL_SEQUENCE);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn, ID_BSACreateObject}));
  // Abort with the object open: no end of the session, the record goes.
  EXPECT_EQ(BSAEndTxn(h, BSAVote_ABORT), 0);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit}));
  EXPECT_EQ(server.ends, 0);
  EXPECT_EQ(s->saveset, nullptr);
}

// Both extra sends need an open object, as BSASendData does. They are tried before the first
// object and again between objects, when the save set already exists and only the object is
// missing.
TEST_F(SaveRoad, OutsideAnObjectTheExtraSendsAnswer5) {
  char buf[8] = {};
  DataBlock32 b{8, 8, buf};
  EXPECT_EQ(_cbbsa_senddata32(h, &b), BSA_RC_BAD_CALL_SEQUENCE);
  // A descriptor that really is open, so the refusal can only come from the order of calls.
  const int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(_cbbsa_save_bsa_data(h, fd), BSA_RC_BAD_CALL_SEQUENCE);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  EXPECT_EQ(_cbbsa_senddata32(h, &b), BSA_RC_BAD_CALL_SEQUENCE);  // between objects
  EXPECT_EQ(_cbbsa_save_bsa_data(h, fd), BSA_RC_BAD_CALL_SEQUENCE);
  close(fd);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn}));
}

// The data comes from a file descriptor instead of a block. Only the start of the first section is
// checked: its size and its type.
TEST_F(SaveRoad, FileDataOfAnOpenFile) {
  const std::string path = root.dir() + "/data.bin";
  const Bytes data = pattern(100000);
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    // Closing the file flushes it; the descriptor opened below would otherwise miss bytes still in
    // the buffer.
    fclose(f);
  }
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  const size_t start = stream().size();
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(_cbbsa_save_bsa_data(h, fd), 0);
  close(fd);
  // File-data sections: a relative offset word, then the bytes.
  Bytes got(stream().begin() + start, stream().end());
  ASSERT_GE(got.size(), 12u);
  // The type word is big-endian, 00 00 01 00, so its third byte tells file data from the 0x3400 of
  // a block.
  EXPECT_EQ(got[2], 0x01);  // type word 0x0100
  ASSERT_EQ(BSAEndData(h), 0);
}

// A successful commit ends the server session once, drops the save set record and leaves only
// BSAInit on the stack, ready for another BSABeginTxn.
TEST_F(SaveRoad, CommitEndsTheSessionAndTheRecord) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  EXPECT_EQ(server.ends, 1);
  EXPECT_EQ(s->saveset, nullptr);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit}));
}

// A failed commit keeps the save set record but has already released its filter chain. If the next
// transaction went on with that record, its sections would go out without the CRC although the
// checksum option is on.
TEST_F(SaveRoad, FailedCommitStartsTheNextFromAFreshRecord) {
  trace(9);
  s->options.checksum = 1;
  server.end_fails = true;
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(server.ends, 1);  // not retryable: one attempt
  ASSERT_NE(s->saveset, nullptr);
  EXPECT_EQ(s->saveset->save_options.chain, nullptr);
  server.end_fails = false;
  // This also shows that the failed commit ended the transaction, since BSABeginTxn is allowed
  // only directly after BSAInit.
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_NE(s->saveset->save_options.chain, nullptr);
  // The object of the failed transaction must not be counted in the new one.
  EXPECT_EQ(s->saveset->done, nullptr);
  const size_t start = stream().size();
  char buf[16] = "abcdefghijklmno";
  DataBlock b{16, 16, buf};
  ASSERT_EQ(BSASendData(h, &b), 0);
  // Third byte of the big-endian type word 0x1700.
  EXPECT_EQ(stream()[start + 2], 0x17);  // the CRC wrapper is there
  ASSERT_EQ(BSAEndData(h), 0);
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
}

// A commit for this owner also marks earlier copies inactive. That must wait until the server has
// accepted the end: marking them after a failed end would leave no active copy at all.
TEST_F(SaveRoad, EarlierCopiesAreMarkedOnlyAfterTheEnd) {
  trace(9);
  strcpy(s->object_owner.bsaObjectOwner, "DALTRIX");
  strcpy(d.objectOwner.bsaObjectOwner, "DALTRIX");
  s->options.no_busy_errors = 1;  // no file index here: its failure is final
  server.end_fails = true;
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), BSA_RC_ABORT_SYSTEM_ERROR);
  // Checked before the second commit, because that one adds the same line to the trace.
  EXPECT_FALSE(mentions("entering routine BSAMarkObjectInactive"));
  server.end_fails = false;
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  // The mark walk runs after the end (a query that finds nothing is "no
  // earlier copy").
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  // One end was refused and one accepted.
  EXPECT_EQ(server.ends, 2);
  EXPECT_EQ(server.calls.back(), "exit");
  EXPECT_TRUE(mentions("entering routine BSAMarkObjectInactive"));
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit}));
}

// cbbsa_terminate_saveset chooses by the state of the object: an open one means abort, with no end
// sent to the server, and none means commit. It drops the save set record but does not touch the
// call stack.
TEST_F(SaveRoad, TerminateAbortsWithAnObjectOpenAndCommitsOtherwise) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(cbbsa_terminate_saveset(h), 0);
  EXPECT_EQ(server.ends, 0);
  EXPECT_EQ(s->saveset, nullptr);
  ASSERT_EQ(BSAEndData(h), 0);  // the stack as a new object needs it
  // Between objects: committed.
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  ASSERT_EQ(cbbsa_terminate_saveset(h), 0);
  EXPECT_EQ(server.ends, 1);
  EXPECT_EQ(s->saveset, nullptr);
}

// Two busy answers give three starts with a wait between them. The waits go to record_delay, so
// the 60 seconds are noted and not spent.
TEST_F(SaveRoad, BusyStartIsRetriedEvery30Seconds) {
  server.busy_starts = 2;
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(server.starts, 3);
  EXPECT_EQ(g_delays, (std::vector<uint32_t>{30000, 30000}));
  EXPECT_EQ(s->saveset->save_time, kApproved);
}

// Quit is global and outlives the save set. A failed section sets it, and the next session has to
// clear its own leftover, or every later send would fail; a Quit that came from elsewhere must be
// kept.
TEST_F(SaveRoad, QuitOfAFailedSectionEndsWithItsSession) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  server.stream.refuse = true;
  char buf[16] = {};
  DataBlock b{16, 16, buf};
  EXPECT_EQ(BSASendData(h, &b), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(Quit, 1);
  server.stream.refuse = false;
  EXPECT_EQ(BSAEndTxn(h, BSAVote_ABORT), 0);
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  // Quit is back to 0 once the new object is open, so the send below goes through.
  EXPECT_EQ(Quit, 0);
  EXPECT_EQ(BSASendData(h, &b), 0);
  EXPECT_EQ(BSAEndTxn(h, BSAVote_ABORT), 0);
  // A Quit the save road did not set (the kill event) stays.
  Quit = 1;
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(Quit, 1);
  // The stream accepts bytes again, so this send fails because of Quit alone. Opening the object
  // still succeeded with Quit set.
  EXPECT_EQ(BSASendData(h, &b), BSA_RC_ABORT_SYSTEM_ERROR);
}

TEST_F(SaveRoad, VolumePoolByResourceType) {
  attrlist_set(&s->options.volume_pools, "TYR_LOG_VOLUME_POOL", "logs");
  attrlist_set(&s->options.volume_pools, "TYR_DATA_VOLUME_POOL", "data");
  strcpy(d.resourceType, "l");
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(server.pool, "logs");
}

TEST_F(SaveRoad, HeaderFailureWritesNoEndOfFile) {
  // A descriptor encoding over 8192 bytes: opaque data of 8150 bytes.
  std::vector<uint8_t> block(4 + 8150, 'o');
  // The other fields of this descriptor take 120 bytes with the length word, and 8150 pads to
  // 8152: 8272 bytes, 80 over the limit.
  const uint32_t n = 8150;
  memcpy(block.data(), &n, 4);
  DataBlock b{0, 0, block.data()};
  EXPECT_EQ(BSACreateObject(h, &d, &b), BSA_RC_ABORT_SYSTEM_ERROR);
  const size_t after = stream().size();
  // The encoding fails before a byte is put, so no partial header is left on the stream.
  EXPECT_EQ(after, 0u);
  // Ending the object repeats the failure and writes no end words, which would close a file that
  // has no header. The object is dropped and not added to the done list.
  EXPECT_EQ(BSAEndData(h), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(stream().size(), after);
  EXPECT_EQ(s->saveset->object, nullptr);
  EXPECT_EQ(s->saveset->done, nullptr);
}

}  // namespace

namespace {

// The stream the save road wrote, read by the independent reader.
class SaveRoadReader : public SaveRoad {
 protected:
  // Writes the stream to a file, runs the Python reader on it and returns its output, one line for
  // each saved object. The checks are EXPECT and not ASSERT because ASSERT cannot be used in a
  // function that returns a value.
  std::vector<std::string> read_back(const std::string& out) {
    const std::string file = root.dir() + "/stream.ss";
    FILE* f = fopen(file.c_str(), "wb");
    EXPECT_EQ(fwrite(stream().data(), 1, stream().size(), f), stream().size());
    fclose(f);
    mkdir(out.c_str(), 0700);
    const std::string cmd = std::string("python3 ") + XBSA_READER + " " + file + " " + out;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    // A longer output line would come back as two entries and upset the line counts of the tests.
    char line[65536];
    while (p && fgets(line, sizeof line, p)) lines.emplace_back(line);
    // pclose gives the reader's exit status, so a reader that fails is reported with its command;
    // a popen that failed counts as -1.
    EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
    return lines;
  }
  static Bytes file_bytes(const std::string& path) {
    Bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    // A missing file gives no bytes, so the comparison with the saved data fails instead of the
    // read.
    if (!f) return b;
    // The variable is an int so that a 0xFF byte is not mistaken for EOF.
    for (int c; (c = fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return b;
  }
};

// Two objects of one transaction, sent in different ways, must come back byte for byte. The first
// needs five sections: four of 65522 bytes and one of 37912.
TEST_F(SaveRoadReader, CrcAndScramblingYieldTheSavedBytes) {
  s->options.checksum = 1;
  s->options.encryption = strdup("true");
  const Bytes data = pattern(300000, 11);
  const Bytes log = pattern(777, 2);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  DataBlock32 b{static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                const_cast<uint8_t*>(data.data())};
  ASSERT_EQ(_cbbsa_senddata32(h, &b), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  strcpy(d.resourceType, "L");
  strcpy(d.objectName.pathName, "/log/17");
  DataBlock lb{static_cast<uint16_t>(log.size()), static_cast<uint16_t>(log.size()), const_cast<uint8_t*>(log.data())};
  // This block has a byte count, so its bytes are object data; a block with both lengths zero
  // carries opaque data.
  ASSERT_EQ(BSACreateObject(h, &d, &lb), 0);  // data given with the object
  ASSERT_EQ(BSAEndData(h), 0);
  const std::string out = root.dir() + "/out";
  const auto lines = read_back(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(file_bytes(out + "/0.data"), data);
  EXPECT_EQ(file_bytes(out + "/1.data"), log);
  // Compression is off, so no 1600 appears between the CRC and the scrambling, and the sections
  // share this one chain.
  EXPECT_NE(lines[0].find("\"chains\": [[\"1700\", \"1400\", \"3400\"]]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"copy_id\": [" + std::to_string(kSsid) + ", 0]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"name\": \"/space:/log/17\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"resourceType\": \"L\""), std::string::npos) << lines[1];
  // The decimal form of 0x08061966, the word header_bytes expects before the descriptor.
  EXPECT_NE(lines[1].find("\"catype\": 134617446"), std::string::npos) << lines[1];
}

// The reader's chain stops at the scrambled section here, so the test checks framing, lengths and
// CRC and compares no data. The 150000 bytes make three sections, two of 65522 and one of 18956,
// each with 8 bytes of header inside the compression.
TEST_F(SaveRoadReader, CompressedSectionsKeepTheirFramingAndCrc) {
  s->options.checksum = 1;
  s->options.compression = strdup("true");
  s->options.encryption = strdup("true");
  Bytes data(150000, 'a');
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  DataBlock32 b{static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), data.data()};
  ASSERT_EQ(_cbbsa_senddata32(h, &b), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  const auto lines = read_back(root.dir() + "/out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[\"1700\", \"1600\", \"1400\"]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"crc_failures\": 0"), std::string::npos) << lines[0];
  // Each compressed section names the scrambled section inside: data + 8.
  EXPECT_NE(lines[0].find("\"compressed_bytes\": " + std::to_string(150000 + 3 * 8)), std::string::npos)
      << lines[0];
}

}  // namespace
