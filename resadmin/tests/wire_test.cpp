// The bytes of libqev's codecs against the codecs rpcgen makes from the
// message tables (testpeers/qev_agent/qevgen.x), both directions, on a
// table of values; and the bounds of decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callnet/xdrfr.h"
#include "gen_bridge.h"

using namespace qevtest;

namespace {

// 1024 and 64 are the longest value and name the codecs take; 1025 and 65 fail in a later test.
// Both are multiples of four and need no padding, while 1023 needs one byte.
const std::string k1023(1023, 'v');
const std::string k1024(1024, 'w');
const std::string k64(64, 'n');

// A table of attribute lists: empty texts, the length limits, non-ASCII
// text, attributes without values, many values.
std::vector<Attrs> attr_table() {
  // Forty values make a long chain under a single attribute, and the attribute after it shows that
  // the reader finds the end of that chain.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("value " + std::to_string(i));
  return {
      {{"name", {"x"}}},
      {{"a", {}}},
      {{"a", {}}, {"b", {""}}, {"c", {"", ""}}},
      {{"type", {"NSR client"}}, {"name", {"h\xc3\xa9t\xc3\xa9rog\xc3\xa8ne", "\xe6\x97\xa5\xe6\x9c\xac"}}},
      {{k64, {k1024}}, {"b", {k1023, "x"}}},
      {{"many", many}, {"z", {"last"}}},
  };
}

// libqev's encoding of an attribute list; an empty table entry is an empty
// list, which has no encoding of its own (callers send a flag).
Bytes q_encode_attrs(const Attrs& as) {
  attrlist l = q_attrs(as);
  Bytes b = encode(xdr_attrlist, l);
  attrlist_free(l);
  return b;
}

// The counterpart of q_encode_attrs: the same table entry goes through the generated structures
// and codec, so any difference in the bytes comes from the codecs or the builders.
Bytes g_encode_attrs(const Attrs& as) {
  g_attr* g = g_attrs(as);
  Bytes b = encode(xdr_g_attr, g);
  g_free_attrs(g);
  return b;
}

TEST(QevWire, AttributeListsEqualTheRpcgenBytesBothWays) {
  for (const Attrs& as : attr_table()) {
    // Shortened because one of the names is 64 characters long.
    SCOPED_TRACE(as.front().name.substr(0, 10));
    Bytes ours = q_encode_attrs(as);
    // Two empty results would compare equal, so equality alone would not show that anything was
    // encoded.
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours, g_encode_attrs(as));
    // Their decoder reads ours, and ours reads theirs, to the same bytes.
    g_attr g{};
    ASSERT_TRUE(decode(xdr_g_attr, ours, &g));
    EXPECT_EQ(encode(xdr_g_attr, &g), ours);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_g_attr), reinterpret_cast<char*>(&g));
    // The caller supplies the first node and the decoder hangs the rest from it. It must start
    // zeroed, because the decoder reuses nodes and buffers it finds there.
    attr first{};
    ASSERT_TRUE(decode(xdr_attrlist, g_encode_attrs(as), &first));
    EXPECT_EQ(encode(xdr_attrlist, &first), ours);
    // Run on __xdr, the codec frees the chain behind the first node and clears its pointers. The
    // node itself stays with the caller.
    xdr_attrlist(&__xdr, &first);
    EXPECT_EQ(first.next, nullptr);
    EXPECT_EQ(first.values, nullptr);
  }
}

TEST(QevWire, ValueListsEqualTheRpcgenBytesBothWays) {
  for (const auto& vs : std::vector<std::vector<std::string>>{
           {""}, {"a"}, {"a", "b", "c"}, {k1024}, {"\xc3\xa9", k1023}}) {
    val* q = nullptr;
    for (const auto& v : vs) vallist_add(&q, v.c_str());
    Bytes ours = encode(xdr_vallist, q);
    g_val* g = g_vals(vs);
    EXPECT_EQ(ours, encode(xdr_g_val, g));
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_g_val), reinterpret_cast<char*>(g));
    // xdr_free releases what the head node points to, not the head node.
    free(g);
    val first{};
    ASSERT_TRUE(decode(xdr_vallist, ours, &first));
    EXPECT_EQ(encode(xdr_vallist, &first), ours);
    xdr_vallist(&__xdr, &first);
    vallist_free(q);
  }
}

TEST(QevWire, HandBuiltBytesOfOneAttributeWithoutValues) {
  attrlist l = attrlist_build("ab", nullptr, nullptr);
  Bytes b = encode(xdr_attrlist, l);
  // The length 2, two letters padded to four bytes, and two zero words: 16 bytes. Written out by
  // hand, this would also catch a mistake that both codecs shared.
  Bytes want = {0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(b, want) << "name, no values (0), no next attribute (0)";
  attrlist_free(l);
}

TEST(QevWire, LengthsOverTheLimitsFailBothCodecs) {
  for (const Attrs& as : std::vector<Attrs>{{{std::string(65, 'n'), {}}}, {{"a", {std::string(1025, 'v')}}}}) {
    attrlist l = q_attrs(as);
    // Starts true, so the false checked below has to come from encode.
    bool ok = true;
    encode(xdr_attrlist, l, &ok);
    EXPECT_FALSE(ok);
    attrlist_free(l);
  }
  // A decoded length word beyond the bound, or huge: a failure, no
  // allocation of that size.
  for (uint32_t len : {65u, 0x7fffffffu, 0xffffffffu}) {
    Bytes b = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len)};
    attr first{};
    EXPECT_FALSE(decode(xdr_attrlist, b, &first));
    // A failed decode may leave parts behind, so the node is released here as well.
    xdr_attrlist(&__xdr, &first);
  }
  // The name "a" with its padding, the flag for a value, then that value's length with no bytes
  // after it.
  Bytes v = {0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xf0};
  attr first{};
  EXPECT_FALSE(decode(xdr_attrlist, v, &first)) << "a value of 4 GB";
  xdr_attrlist(&__xdr, &first);
}

TEST(QevWire, ReusedNodesGrowForLongerTexts) {
  // A first decode of short texts, then a decode of long ones into the
  // same chain: the nodes made by the first decode must grow.
  Attrs shorter = {{"a", {"x", "y"}}, {"b", {"z"}}};
  // Compared with the first list this has longer texts in the same places and one attribute more,
  // so existing buffers must grow and a node must be added.
  Attrs longer = {{"a", {k1024, k1023}}, {k64, {k1024}}, {"c", {"more"}}};
  attr first{};
  ASSERT_TRUE(decode(xdr_attrlist, q_encode_attrs(shorter), &first));
  // first is deliberately not released between the decodes.
  ASSERT_TRUE(decode(xdr_attrlist, q_encode_attrs(longer), &first));
  EXPECT_EQ(encode(xdr_attrlist, &first), q_encode_attrs(longer));
  ASSERT_TRUE(decode(xdr_attrlist, q_encode_attrs(shorter), &first));
  EXPECT_EQ(encode(xdr_attrlist, &first), q_encode_attrs(shorter)) << "left-over nodes are dropped";
  xdr_attrlist(&__xdr, &first);
}

// Resource lists and the messages of the protocol.
reslist* q_reslist(int n) {
  // tail points to the link to be filled next, so nodes are appended in order without a special
  // case for the first.
  reslist* head = nullptr;
  reslist** tail = &head;
  for (int i = 0; i < n; ++i) {
    // Resource i has a first id argument of i and sequence number i + 1. Even ones carry
    // attributes and odd ones none, so both forms occur once a list has two entries. The 6 is the
    // number of rows in attr_table and must change with it; in a list of seven, the last resource
    // wraps round to row 0.
    resid r = make_rid(static_cast<uint8_t>(i), static_cast<uint32_t>(i + 1));
    *tail = reslist_new(&r, i % 2 == 0 ? q_attrs(attr_table()[static_cast<size_t>(i) % 6]) : nullptr);
    tail = &(*tail)->next;
  }
  return head;
}

// Must choose the same ids and the same table rows as q_reslist, since the tests compare the
// encodings of the two byte for byte.
g_resnode* g_reslist(int n) {
  g_resnode* head = nullptr;
  g_resnode** tail = &head;
  for (int i = 0; i < n; ++i) {
    // Allocated with calloc because the test later releases the nodes with xdr_free and free.
    auto* g = static_cast<g_resnode*>(calloc(1, sizeof(g_resnode)));
    g->res.rid = g_rid(make_rid(static_cast<uint8_t>(i), static_cast<uint32_t>(i + 1)));
    g->res.attrs = i % 2 == 0 ? g_attrs(attr_table()[static_cast<size_t>(i) % 6]) : nullptr;
    *tail = g;
    tail = &g->next;
  }
  return head;
}

TEST(QevWire, ResourceListsAndRetrieveRepliesEqualTheRpcgenBytes) {
  for (int n : {1, 2, 7}) {
    reslist* q = q_reslist(n);
    g_resnode* g = g_reslist(n);
    Bytes ours = encode(xdr_reslist, q);
    EXPECT_EQ(ours, encode(xdr_g_resnode, g));
    reslist back{};
    ASSERT_TRUE(decode(xdr_reslist, encode(xdr_g_resnode, g), &back));
    EXPECT_EQ(encode(xdr_reslist, &back), ours);
    xdr_reslist(&__xdr, &back);

    for (int status : {0, 1, 2}) {
      retrieve_reply r{};
      // The number, the text and the resources are filled in for every status, while the generated
      // union below holds only the arm that applies: resources for 0, error and resources for 1,
      // error alone for 2. Equal bytes therefore show that libqev leaves out whatever the status
      // does not call for.
      r.status = status;
      r.err = {status == 1 ? 31020 : 35005, const_cast<char*>("t\xc3\xa9xt")};
      r.resources = q;
      g_retrieve_reply gr{};
      gr.status = status;
      g_errinfo ge{r.err.number, r.err.text};
      if (status == 0) gr.g_retrieve_reply_u.ok.resources = g;
      if (status == 1) gr.g_retrieve_reply_u.warn = {ge, {g}};
      if (status == 2) gr.g_retrieve_reply_u.err = ge;
      Bytes mine = encode(xdr_retrieve_reply, &r);
      EXPECT_EQ(mine, encode(xdr_g_retrieve_reply, &gr)) << status;
      retrieve_reply d{};
      ASSERT_TRUE(decode(xdr_retrieve_reply, encode(xdr_g_retrieve_reply, &gr), &d));
      EXPECT_EQ(encode(xdr_retrieve_reply, &d), mine);
      xdr_retrieve_reply(&__xdr, &d);
    }
    // The replies above only borrowed q and g, for all three statuses, so r and gr are not
    // released and the lists are freed once, here.
    reslist_free(q);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_g_resnode), reinterpret_cast<char*>(g));
    free(g);
  }
}

TEST(QevWire, RequestsEqualTheRpcgenBytes) {
  Attrs query = {{"type", {"NSR client"}}, {"name", {}}};
  attrlist q = q_attrs(query);
  g_attr* gq = g_attrs(query);

  QEVPROC_GETIDS_args ga{32767, q};
  // The generated structure holds the first attribute itself where ours holds a pointer. The copy
  // shares its pointers with gq, so only gq is freed.
  g_getids_args gga{32767, *gq};
  EXPECT_EQ(encode(xdr_QEVPROC_GETIDS_args, &ga), encode(xdr_g_getids_args, &gga));
  QEVPROC_GETIDS_args gd{};
  ASSERT_TRUE(decode(xdr_QEVPROC_GETIDS_args, encode(xdr_g_getids_args, &gga), &gd));
  EXPECT_EQ(encode(xdr_QEVPROC_GETIDS_args, &gd), encode(xdr_g_getids_args, &gga));
  xdr_QEVPROC_GETIDS_args(&__xdr, &gd);

  residlist* ids = nullptr;
  for (int i = 3; i > 0; --i) {
    resid r = make_rid(static_cast<uint8_t>(i), static_cast<uint32_t>(i));
    residlist_add(&ids, r.id, r.seq);
  }
  g_residnode gn[3] = {};
  int i = 0;
  // The nodes are built by walking the finished list, so the comparison does not depend on the
  // order in which residlist_add keeps the ids. gn has room for exactly the three ids added above.
  for (residlist* n = ids; n != nullptr; n = n->next, ++i) {
    gn[i].rid = g_rid(n->rid);
    gn[i].next = i < 2 ? &gn[i + 1] : nullptr;
  }
  // The list of wanted attributes is optional; one round sends it as absent and the other as
  // present.
  for (attrlist wanted : {static_cast<attrlist>(nullptr), q}) {
    QEVPROC_RETRIEVE_args ra{8192, ids, nullptr, wanted};
    g_retrieve_args gra{8192, gn[0], nullptr, wanted != nullptr ? gq : nullptr};
    Bytes mine = encode(xdr_QEVPROC_RETRIEVE_args, &ra);
    EXPECT_EQ(mine, encode(xdr_g_retrieve_args, &gra));
    QEVPROC_RETRIEVE_args rd{};
    ASSERT_TRUE(decode(xdr_QEVPROC_RETRIEVE_args, mine, &rd));
    EXPECT_EQ(encode(xdr_QEVPROC_RETRIEVE_args, &rd), mine);
    xdr_QEVPROC_RETRIEVE_args(&__xdr, &rd);
  }

  resource res{q, make_rid(9, 4)};
  g_res_args gra{{gq, g_rid(res.rid)}, 1};
  // The three requests share one argument layout, so a single expected encoding serves them all.
  for (auto codec : {xdr_QEVPROC_UPDATE_args, xdr_QEVPROC_CREATE_args, xdr_QEVPROC_DELETE_args}) {
    QEVPROC_RES_args a{&res, 1};
    EXPECT_EQ(encode(codec, &a), encode(xdr_g_res_args, &gra));
    QEVPROC_RES_args d{};
    ASSERT_TRUE(decode(codec, encode(xdr_g_res_args, &gra), &d));
    EXPECT_EQ(encode(codec, &d), encode(xdr_g_res_args, &gra));
    codec(&__xdr, &d);
    // The decoder allocated the resource, and releasing it must also clear the pointer.
    EXPECT_EQ(d.res, nullptr);
  }
  residlist_free(ids);
  attrlist_free(q);
  g_free_attrs(gq);
}

TEST(QevWire, RepliesEqualTheRpcgenBytes) {
  Attrs as = {{"name", {"x"}}};
  for (int status : {0, 1, 2}) {
    SCOPED_TRACE(status);
    errinfo e{status == 1 ? 31020 : 33032, const_cast<char*>("busy")};
    g_errinfo ge{e.number, e.text};
    // getids
    residlist* ids = nullptr;
    resid r1 = make_rid(1, 1), r2 = make_rid(2, 9);
    residlist_add(&ids, r1.id, 1);
    residlist_add(&ids, r2.id, 9);
    // The second node is declared first because the first one points to it. The ids and sequence
    // numbers repeat those added to ids above.
    g_residnode gn2{g_rid(r2), nullptr}, gn1{g_rid(r1), &gn2};
    // All fields are filled whatever the status, as in the retrieve test, so a field sent under
    // the wrong status would change the bytes.
    getids_reply q{status, e, 77, ids};
    g_getids_reply g{};
    g.status = status;
    if (status == 0) g.g_getids_reply_u.ok = {77, &gn1};
    if (status == 1) g.g_getids_reply_u.warn = {ge, {77, &gn1}};
    if (status == 2) g.g_getids_reply_u.err = ge;
    EXPECT_EQ(encode(xdr_getids_reply, &q), encode(xdr_g_getids_reply, &g));
    getids_reply qd{};
    ASSERT_TRUE(decode(xdr_getids_reply, encode(xdr_g_getids_reply, &g), &qd));
    EXPECT_EQ(encode(xdr_getids_reply, &qd), encode(xdr_g_getids_reply, &g));
    xdr_getids_reply(&__xdr, &qd);
    residlist_free(ids);
    // update
    update_reply u{status, e, r2};
    g_update_reply gu{};
    gu.status = status;
    if (status == 0) gu.g_update_reply_u.ok = g_rid(r2);
    if (status == 1) gu.g_update_reply_u.warn = {ge, g_rid(r2)};
    if (status == 2) gu.g_update_reply_u.err = ge;
    EXPECT_EQ(encode(xdr_update_reply, &u), encode(xdr_g_update_reply, &gu));
    // create
    attrlist l = q_attrs(as);
    g_attr* gl = g_attrs(as);
    create_reply c{status, e, {l, r1}};
    g_create_reply gc{};
    gc.status = status;
    if (status == 0) gc.g_create_reply_u.ok = {gl, g_rid(r1)};
    if (status == 1) gc.g_create_reply_u.warn = {ge, {gl, g_rid(r1)}};
    if (status == 2) gc.g_create_reply_u.err = ge;
    EXPECT_EQ(encode(xdr_create_reply, &c), encode(xdr_g_create_reply, &gc));
    create_reply cd{};
    ASSERT_TRUE(decode(xdr_create_reply, encode(xdr_g_create_reply, &gc), &cd));
    EXPECT_EQ(encode(xdr_create_reply, &cd), encode(xdr_g_create_reply, &gc));
    xdr_create_reply(&__xdr, &cd);
    attrlist_free(l);
    g_free_attrs(gl);
    // delete: arms 1 and 2 carry only the errinfo
    delete_reply d{status, e};
    g_delete_reply gd{};
    gd.status = status;
    if (status == 1) gd.g_delete_reply_u.warn = ge;
    if (status == 2) gd.g_delete_reply_u.err = ge;
    EXPECT_EQ(encode(xdr_delete_reply, &d), encode(xdr_g_delete_reply, &gd));
  }
  // A status outside 0-2 fails the reply codecs.
  Bytes three = {0, 0, 0, 3};
  delete_reply d{};
  EXPECT_FALSE(decode(xdr_delete_reply, three, &d));
  retrieve_reply r{};
  EXPECT_FALSE(decode(xdr_retrieve_reply, three, &r));
  // A delete reply of status 1 reads only the errinfo.
  Bytes warn = {0, 0, 0, 1, 0, 0, 0x79, 0x2c, 0, 0, 0, 1, 'w', 0, 0, 0};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(warn.data()), static_cast<u_int>(warn.size()), XDR_DECODE);
  ASSERT_TRUE(xdr_delete_reply(&x, &d));
  // The position shows that the whole reply was consumed and that nothing was expected after the
  // error.
  EXPECT_EQ(xdr_getpos(&x), warn.size());
  EXPECT_EQ(d.err.number, 31020);
  EXPECT_STREQ(d.err.text, "w");
  xdr_delete_reply(&__xdr, &d);
}

// Credential records.
vrdnauth_parms* q_parms(int n) {
  vrdnauth_parms* head = nullptr;
  vrdnauth_parms** tail = &head;
  // The first record has a domain, its type and attributes; later ones have null in their place,
  // which brings out how null texts are encoded. Record i has i + 1 groups.
  for (int i = 0; i < n; ++i) {
    auto* p = static_cast<vrdnauth_parms*>(calloc(1, sizeof(vrdnauth_parms)));
    p->time = 1000 + i;
    p->exptime = 2000 + i;
    // The texts come from strdup and the arrays from calloc because free_q_parms has the codec
    // release them one by one.
    p->domaintype = i == 0 ? strdup("win") : nullptr;
    p->domain = i == 0 ? strdup("DOM\xc3\x89") : nullptr;
    p->machname = strdup("host");
    p->application = 7;
    p->user = strdup("user");
    p->groups_len = static_cast<uint32_t>(i + 1);
    p->groups = static_cast<char**>(calloc(p->groups_len, sizeof(char*)));
    for (uint32_t k = 0; k < p->groups_len; ++k) p->groups[k] = strdup(("g" + std::to_string(k)).c_str());
    p->attributes = i == 0 ? attrlist_build("locale", "C", nullptr, nullptr) : nullptr;
    *tail = p;
    tail = &p->next;
  }
  return head;
}

// Builds the generated form of the same chain. Generated string codecs need a real string, so a
// null text becomes an empty one, and equal bytes then show that libqev encodes null that way.
g_parms* g_parms_of(const vrdnauth_parms* q) {
  g_parms* head = nullptr;
  g_parms** tail = &head;
  for (; q != nullptr; q = q->next) {
    auto* g = static_cast<g_parms*>(calloc(1, sizeof(g_parms)));
    g->time = q->time;
    g->exptime = q->exptime;
    g->domaintype = strdup(q->domaintype ? q->domaintype : "");
    g->domain = strdup(q->domain ? q->domain : "");
    g->canonclient = q->canonclient;
    g->machname = strdup(q->machname);
    g->application = q->application;
    g->user = strdup(q->user);
    g->groups.groups_len = q->groups_len;
    g->groups.groups_val = static_cast<g_stringp*>(calloc(q->groups_len, sizeof(char*)));
    for (uint32_t k = 0; k < q->groups_len; ++k) g->groups.groups_val[k] = strdup(q->groups[k]);
    // Written out again rather than copied from q, so it has to stay the same as the attributes
    // that q_parms gives its first record.
    g->attributes = q->attributes != nullptr ? g_attrs({{"locale", {"C"}}}) : nullptr;
    *tail = g;
    tail = &g->next;
  }
  return head;
}

void free_q_parms(vrdnauth_parms* p) {
  // The codec frees the texts and the records that follow, but not the first record, which was
  // allocated separately.
  xdr_vrdnauth_parms(&__xdr, p);
  free(p);
}

TEST(QevWire, CredentialRecordsEqualTheRpcgenBytes) {
  for (int n : {1, 3}) {
    vrdnauth_parms* q = q_parms(n);
    g_parms* g = g_parms_of(q);
    Bytes ours = encode(xdr_vrdnauth_parms, q);
    EXPECT_EQ(ours, encode(xdr_g_parms, g)) << "null texts are sent as empty strings";
    vrdnauth_parms d{};
    ASSERT_TRUE(decode(xdr_vrdnauth_parms, encode(xdr_g_parms, g), &d));
    EXPECT_STREQ(d.domaintype, n > 0 ? "win" : "");
    EXPECT_EQ(d.groups_len, 1u);
    xdr_vrdnauth_parms(&__xdr, &d);

    VRDN_AUTH_args a{const_cast<char*>("cbxindexd"), q};
    g_auth_args ga{const_cast<char*>("cbxindexd"), g};
    EXPECT_EQ(encode(xdr_VRDN_AUTH_args, &a), encode(xdr_g_auth_args, &ga));

    char cred_bytes[] = "0123456789abcdefXYZ";
    // The length is the 19 characters without the terminator. It is not a multiple of four, so the
    // encoding also needs a byte of padding.
    vrdnauth_ocred oc{19, cred_bytes};
    vrdnsvc_parms sp{const_cast<char*>("svc"), 1, -2, nullptr};
    // oc and sp are locals, so this reply is only encoded; the decoded copy rd is the one
    // released.
    vrdnauth_reply r{0, {0, nullptr}, &oc, &sp};
    g_ocred goc{19, cred_bytes};
    // The empty text here answers the null in sp above, as for the records.
    g_svcparms gsp{const_cast<char*>("svc"), 1, -2, const_cast<char*>("")};
    g_auth_reply gr{};
    gr.status = 0;
    gr.g_auth_reply_u.ok = {&goc, &gsp};
    EXPECT_EQ(encode(xdr_vrdnauth_reply, &r), encode(xdr_g_auth_reply, &gr));
    vrdnauth_reply rd{};
    ASSERT_TRUE(decode(xdr_vrdnauth_reply, encode(xdr_g_auth_reply, &gr), &rd));
    ASSERT_NE(rd.cred, nullptr);
    EXPECT_EQ(rd.cred->length, 19u);
    xdr_vrdnauth_reply(&__xdr, &rd);

    VRDN_REAUTH_args ra{&oc};
    g_reauth_args gra{&goc};
    EXPECT_EQ(encode(xdr_VRDN_REAUTH_args, &ra), encode(xdr_g_reauth_args, &gra));

    // This copy of the first record shares its pointers with q. It must not be released too, or
    // the texts would be freed twice.
    vrdnparms_reply pr{0, {0, nullptr}, *q};
    g_parms_reply gpr{};
    gpr.status = 0;
    gpr.g_parms_reply_u.ok = *g;
    EXPECT_EQ(encode(xdr_vrdnparms_reply, &pr), encode(xdr_g_parms_reply, &gpr));

    free_q_parms(q);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_g_parms), reinterpret_cast<char*>(g));
    free(g);
  }
}

TEST(QevWire, CredentialCodecsAreBounded) {
  // A group count, a text and an opaque credential of absurd length.
  Bytes groups = {0, 0, 0, 1, 0, 0, 0, 2};  // time, exptime
  for (int i = 0; i < 2; ++i) groups.insert(groups.end(), {0, 0, 0, 0});  // domaintype, domain
  groups.insert(groups.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0});  // canon, mach, app, user
  // The group count is the largest positive signed number and no groups follow, so the decoder
  // must refuse without making an array of that size.
  groups.insert(groups.end(), {0x7f, 0xff, 0xff, 0xff});
  vrdnauth_parms p{};
  EXPECT_FALSE(decode(xdr_vrdnauth_parms, groups, &p));
  // p is used again for the next decode, so releasing it has to leave no stale pointers.
  xdr_vrdnauth_parms(&__xdr, &p);
  // Two times, then a length just short of 4 GB for the first text.
  Bytes text = {0, 0, 0, 1, 0, 0, 0, 2, 0xff, 0xff, 0xff, 0xfe};
  EXPECT_FALSE(decode(xdr_vrdnauth_parms, text, &p));
  xdr_vrdnauth_parms(&__xdr, &p);
  // Status 0, the flag that a credential is present, then its length with no bytes behind it.
  Bytes cred = {0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xf0};
  vrdnauth_reply r{};
  EXPECT_FALSE(decode(xdr_vrdnauth_reply, cred, &r));
  xdr_vrdnauth_reply(&__xdr, &r);
}

TEST(QevWire, FixedSizeVariantsPadToTheirSizes) {
  val* v = val_new("ab");
  Bytes b = encode(bogus_xdr_vallist, v);
  // The text has no length word, so its first letter is byte 0. It takes 1028 bytes however short
  // it is, and the next flag takes four.
  EXPECT_EQ(b.size(), 1028u + 4u);
  EXPECT_EQ(b[0], 'a');
  EXPECT_EQ(b[2], 0);
  val first{};
  ASSERT_TRUE(decode(bogus_xdr_vallist, b, &first));
  EXPECT_STREQ(first.text, "ab");
  val_free(v);
  attrlist l = attrlist_build("nm", "x", nullptr, nullptr);
  Bytes a = encode(bogus_xdr_attrlist, l);
  // Here the values go before the name. Their list has the ordinary form: a length, "x" padded to
  // four bytes and a next flag make 12. Only the name is padded to a fixed size, 68 bytes, for 88
  // in all.
  EXPECT_EQ(a.size(), 4u + 12u + 68u + 4u) << "flag, value list, name, next flag";
  attr af{};
  ASSERT_TRUE(decode(bogus_xdr_attrlist, a, &af));
  EXPECT_STREQ(af.name, "nm");
  ASSERT_NE(af.values, nullptr);
  EXPECT_STREQ(af.values->text, "x");
  bogus_xdr_attrlist(&__xdr, &af);
  attrlist_free(l);
}

}  // namespace
