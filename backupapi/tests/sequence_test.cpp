// Call-sequence rules and the call frame on a session record.
#include "fixture.h"

namespace cbbsa_test {
namespace {

// Internal answer to BSAEndTxn while an object is open. The sequence check does not know the vote,
// so BSAEndTxn settles it: an abort goes ahead, and a commit gets 5.
constexpr int32_t ABORT_SEQ = CBBSA_RC_ABORT_SEQUENCE;

// The states of the table: API calls on the stack, bottom first.
const std::vector<std::vector<int32_t>> states = {
    {},
    {ID_BSAInit},
    {ID_BSAInit, ID_BSABeginTxn},
    {ID_BSAInit, ID_BSABeginTxn, ID_BSACreateObject},
    {ID_BSAInit, ID_BSABeginTxn, ID_BSAGetObject},
    {ID_BSAInit, ID_BSAEndTxn},
    {ID_BSAInit, ID_BSABeginTxn, ID_BSAMarkObjectInactive},
};

// One API call and the answers the sequence check must give for it. 0 allows the call, 5 is the
// bad call sequence, and 17 is the check's answer when there is no transaction to end, which a
// caller of BSAEndTxn sees as 3.
struct Row {
  int32_t call;
  // The columns follow the order of `states`. A state added there needs a column here as well, or
  // the tests would read past the array.
  int32_t expect[7];  // per state above
};

// May `call` run when the nearest API call on the stack is that of the state.
const Row table[] = {
    {ID_BSABeginTxn, {5, 0, 5, 5, 5, 5, 5}},
    {ID_BSAChangeToken, {5, 0, 0, 5, 5, 5, 5}},
    {ID_BSACreateObject, {5, 5, 0, 5, 5, 5, 5}},
    {ID_BSACreateObjectF, {5, 5, 0, 5, 5, 5, 5}},
    {ID_BSADeleteObject, {5, 0, 0, 5, 5, 5, 5}},
    {ID_BSAEndData, {5, 5, 0, 0, 0, 5, 5}},
    {ID_BSAEndTxn, {5, 17, 0, ABORT_SEQ, ABORT_SEQ, 17, ABORT_SEQ}},
    {ID_BSAGetData, {5, 5, 5, 5, 0, 5, 5}},
    {ID_BSAGetEnvironment, {5, 0, 0, 5, 5, 5, 5}},
    {ID_BSAGetNextQueryObject, {5, 0, 0, 0, 0, 0, 0}},
    {ID_BSAGetObject, {5, 5, 0, 5, 5, 5, 5}},
    {ID_BSAGetObjectF, {5, 5, 0, 5, 5, 5, 5}},
    {ID_BSAInit, {0, 5, 5, 5, 5, 5, 5}},
    {ID_BSAMarkObjectInactive, {5, 0, 0, 5, 5, 5, 5}},
    {ID_BSAQueryApiVersion, {5, 0, 0, 0, 0, 0, 0}},
    {ID_BSAQueryObject, {5, 0, 0, 5, 0, 5, 0}},
    {ID_BSASendData, {5, 5, 5, 0, 5, 5, 5}},
    {ID_BSASetEnvironment, {5, 0, 5, 5, 5, 5, 5}},
    {ID_BSATerminate, {5, 0, 0, 0, 0, 0, 0}},
};

// Checks the sequence rules on stacks built by hand, without running the API calls themselves.
class XbsaSequence : public XbsaSession {
 protected:
  // Builds a stack with the given API calls, bottom first. A failed ASSERT in here leaves only
  // this helper and the calling test goes on, so look at the first failure.
  void set_stack(const std::vector<int32_t>& calls) {
    // Empties the stack, so nothing of the state before it remains.
    ASSERT_EQ(_cbbsa_init_cbbsa_sequence_t(h, &s->sequence), 0);
    for (int32_t id : calls) {
      ASSERT_EQ(_cbbsa_push_function(h, &s->sequence, id), 0);
      // An internal routine is pushed and popped again after each API call, as happens when a real
      // call uses its helpers. The API call must be on top again afterwards.
      ASSERT_EQ(_cbbsa_push_function(h, &s->sequence, ID__cbbsa_check_lgname), 0);  // internal depth
      ASSERT_EQ(_cbbsa_pop_function(h, nullptr, &s->sequence), 0);
    }
  }
};

// Tries 19 calls in 7 states, 133 pairs. The stack is built anew for each pair, so one check
// cannot influence the next.
TEST_F(XbsaSequence, TableOfAllowedCalls) {
  for (const Row& r : table) {
    for (size_t st = 0; st < states.size(); ++st) {
      set_stack(states[st]);
      EXPECT_EQ(_cbbsa_check_xbsa_sequence(h, &s->sequence, r.call), r.expect[st])
          << cbbsa::function_name(r.call) << " in state " << st;
    }
  }
}

// The rules bind API calls only. An internal routine passes even in the first state, where the
// stack is empty and every API call except BSAInit is refused.
TEST_F(XbsaSequence, InternalRoutinesAreNeverRefused) {
  for (size_t st = 0; st < states.size(); ++st) {
    set_stack(states[st]);
    EXPECT_EQ(_cbbsa_check_xbsa_sequence(h, &s->sequence, ID__cbbsa_check_lgname), 0);
  }
}

// A commit marks earlier copies inactive while BSAEndTxn is still on the stack, so the check has
// to let that one call through. It depends on the session's owner: the same stack answers 5 before
// the owner is set and 0 after.
TEST_F(XbsaSequence, MarkInactiveAfterEndTxnOnlyForDatabaseSessions) {
  set_stack({ID_BSAInit, ID_BSAEndTxn});
  EXPECT_EQ(_cbbsa_check_xbsa_sequence(h, &s->sequence, ID_BSAMarkObjectInactive), 5);
  strcpy(s->object_owner.bsaObjectOwner, "DALTRIX");
  EXPECT_EQ(_cbbsa_check_xbsa_sequence(h, &s->sequence, ID_BSAMarkObjectInactive), 0);
}

// Steps of a scenario: the API calls, and frames of calls whose roads are
// elsewhere, ending with a given result.
enum Step {
  INIT,            // BSAInit frame answering 0
  BEGIN,           // BSABeginTxn
  END_COMMIT,      // BSAEndTxn(COMMIT)
  END_ABORT,       // BSAEndTxn(ABORT)
  END_DATA,        // BSAEndData
  CREATE_OK,       // BSACreateObject frame answering 0
  CREATE,          // BSACreateObject with a good descriptor (its road is elsewhere)
  GET_MORE,        // BSAGetObject frame answering BSA_RC_MORE_DATA
  GET_NO_MORE,     // BSAGetObject frame answering BSA_RC_NO_MORE_DATA
  GET_DATA,        // BSAGetData
  SEND_DATA,       // BSASendData
  CHANGE_TOKEN,    // BSAChangeToken with two good tokens
  TERMINATE,       // BSATerminate
};

// A run of steps on a fresh session record, with the answers and the stack it must lead to.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // One answer for each step, in order. Steps after a refused one still run.
  std::vector<int32_t> results;
  // API calls left on the stack, bottom first. It is not looked at when the last step is
  // TERMINATE, since the record is gone by then.
  std::vector<int32_t> stack_after;
};

// A call stays on the stack only while it leaves something open: BSAGetObject stays with MORE_DATA
// (14) and goes with NO_MORE_DATA (18), which is why BSAGetData is refused after the latter.
// BSAGetData and BSASendData are given a null block: NULL_DATABLOCK then means the sequence check
// let the call pass, and 5 means it refused the call before looking at the block.
const Scenario scenarios[] = {
    {"first call is not BSAInit", {BEGIN}, {5}, {}},
    {"second BeginTxn", {INIT, BEGIN, BEGIN}, {0, 0, 5}, {ID_BSAInit, ID_BSABeginTxn}},
    {"SendData without object", {INIT, SEND_DATA}, {0, 5}, {ID_BSAInit}},
    {"EndData in a transaction keeps it open", {INIT, BEGIN, END_DATA}, {0, 0, 0}, {ID_BSAInit, ID_BSABeginTxn}},
    {"commit with an object open is refused",
     {INIT, BEGIN, CREATE_OK, END_COMMIT},
     {0, 0, 0, 5},
     {ID_BSAInit, ID_BSABeginTxn, ID_BSACreateObject}},
    {"abort with an object open ends the transaction", {INIT, BEGIN, CREATE_OK, END_ABORT}, {0, 0, 0, 0}, {ID_BSAInit}},
    {"EndTxn without transaction", {INIT, END_COMMIT}, {0, 3}, {ID_BSAInit}},
    {"commit ends the transaction", {INIT, BEGIN, END_COMMIT}, {0, 0, 0}, {ID_BSAInit}},
    {"EndData ends the object", {INIT, BEGIN, CREATE_OK, END_DATA}, {0, 0, 0, 0}, {ID_BSAInit, ID_BSABeginTxn}},
    {"a failed CreateObject does not stay", {INIT, BEGIN, CREATE}, {0, 0, 3}, {ID_BSAInit, ID_BSABeginTxn}},
    {"GetData after MORE_DATA is allowed",
     {INIT, BEGIN, GET_MORE, GET_DATA, END_DATA},
     {0, 0, 14, BSA_RC_NULL_DATABLOCK, 0},
     {ID_BSAInit, ID_BSABeginTxn}},
    {"GetData after NO_MORE_DATA is refused", {INIT, BEGIN, GET_NO_MORE, GET_DATA}, {0, 0, 18, 5},
     {ID_BSAInit, ID_BSABeginTxn}},
    {"a refused call leaves the next one working", {INIT, SEND_DATA, BEGIN}, {0, 5, 0}, {ID_BSAInit, ID_BSABeginTxn}},
    {"not implemented answers 5 and changes nothing", {INIT, CHANGE_TOKEN, BEGIN}, {0, 5, 0},
     {ID_BSAInit, ID_BSABeginTxn}},
    {"Terminate right after Init", {INIT, TERMINATE}, {0, 0}, {}},
    // BSATerminate may come in any state and ends the session with whatever
    // is still open.
    {"Terminate in a transaction", {INIT, BEGIN, TERMINATE}, {0, 0, 0}, {}},
    {"Terminate with an object open", {INIT, BEGIN, CREATE_OK, TERMINATE}, {0, 0, 0, 0}, {}},
    {"Terminate with a restore open", {INIT, BEGIN, GET_MORE, TERMINATE}, {0, 0, 14, 0}, {}},
};

class XbsaScenario : public XbsaSession {
 protected:
  // Runs one step and gives its answer. The frame steps only enter and leave a call with a fixed
  // result, so the rules can be tested without a server or a save set.
  int32_t run(Step step) {
    ObjectDescriptor d;
    _cbbsa_init_objectdescriptor(&d);
    char token[] = "token";
    switch (step) {
      case INIT: return frame(ID_BSAInit, 0);
      case BEGIN: return BSABeginTxn(h);
      case END_COMMIT: return BSAEndTxn(h, BSAVote_COMMIT);
      case END_ABORT: return BSAEndTxn(h, BSAVote_ABORT);
      case END_DATA: return BSAEndData(h);
      case CREATE_OK: return frame(ID_BSACreateObject, 0);
      // The descriptor has only its initial values, and the scenario that uses this step expects
      // the answer 3. It shows that a failed call is taken off the stack again.
      case CREATE: return BSACreateObject(h, &d, nullptr);
      case GET_MORE: return frame(ID_BSAGetObject, BSA_RC_MORE_DATA);
      case GET_NO_MORE: return frame(ID_BSAGetObject, BSA_RC_NO_MORE_DATA);
      case GET_DATA: return BSAGetData(h, nullptr);
      case SEND_DATA: return BSASendData(h, nullptr);
      case CHANGE_TOKEN: return BSAChangeToken(h, token, token);
      case TERMINATE: return BSATerminate(h);
    }
    // Not a result that a scenario expects, so a step without a case fails the comparison.
    return -1;
  }
};

// Each scenario gets a session record of its own, so what one leaves open cannot affect the next.
TEST_F(XbsaScenario, CallSequences) {
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // The last scenario's record goes first: a terminated one may have left
    // its address to the next record.
    if (_cbbsa_check_bsahandle(h) == 0) cbbsa::destroy_session(s);
    BSA_Handle fresh = 0;
    ASSERT_EQ(_cbbsa_create_cbbsa_session_t(&fresh), 0);
    // The handle and the record pointer have to change together: the steps go through the handle,
    // while the record is destroyed through the pointer.
    h = fresh;
    s = cbbsa::sess(h);
    std::vector<int32_t> got;
    for (Step st : sc.steps) got.push_back(run(st));
    EXPECT_EQ(got, sc.results);
    // After BSATerminate the stack can no longer be read, so the test checks instead that the
    // handle is refused.
    if (!sc.steps.empty() && sc.steps.back() == TERMINATE) {
      EXPECT_EQ(_cbbsa_check_bsahandle(h), BSA_RC_BAD_HANDLE);  // the record is gone
    } else {
      EXPECT_EQ(api_stack(), sc.stack_after);
    }
  }
}

// A BSATerminate that fails leaves the session's state on the stack, so the
// caller can terminate it again.
TEST_F(XbsaSession, FailedTerminateCanBeRepeated) {
  initialised();
  ASSERT_EQ(BSABeginTxn(h), 0);
  // Entering and returning by hand plays a BSATerminate that fails after it has begun.
  ASSERT_EQ(_cbbsa_enter(h, ID_BSATerminate), 0);
  EXPECT_EQ(_cbbsa_return(h, BSA_RC_ABORT_SYSTEM_ERROR), BSA_RC_ABORT_SYSTEM_ERROR);
  // The failed return removes only BSATerminate's own entry. A successful one takes the whole
  // record with it, as the real call below shows.
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn}));
  EXPECT_EQ(BSATerminate(h), 0);
  EXPECT_EQ(_cbbsa_check_bsahandle(h), BSA_RC_BAD_HANDLE);
}

// The sequence check comes before the entry is pushed or traced, so even at level 9 a refused call
// leaves no line.
TEST_F(XbsaSession, RefusedCallWritesNothingAndChangesNothing) {
  trace(9);
  const size_t before = raw_lines().size();  // the opening of the file itself
  EXPECT_EQ(BSABeginTxn(h), 5);
  EXPECT_EQ(raw_lines().size(), before);
  // A top equal to the stack size means empty: entries are filled from slot 99 down to slot 0.
  EXPECT_EQ(s->sequence.top, CBBSA_STACK_SIZE);
}

// The caller sees only 5, so the trace has to tell the reason. One line names the vote that was
// refused, and the other shows the internal 1072 turned into the 5 of the API.
TEST_F(XbsaSession, CommitWithOpenObjectTracesTheVoteRule) {
  trace(4);
  initialised();
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(frame(ID_BSACreateObject, 0), 0);
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 5);
  EXPECT_TRUE(has_line("call sequence only valid with vote BSAVote_ABORT.  Received BSAVote_COMMIT (1)."));
  EXPECT_TRUE(has_line("changed result code from CBBSA_RC_ABORT_SEQUENCE (1072) to BSA_RC_BAD_CALL_SEQUENCE (5)"));
}

// Slots are filled from the high end while depth counts up from 0: BSAInit is in slot 99 with
// depth 0, BSABeginTxn in 98 with depth 1, and BSACreateObject in 97 with depth 2.
TEST_F(XbsaSession, DepthsCountFromInit) {
  initialised();
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(frame(ID_BSACreateObject, 0), 0);
  const auto& e = s->sequence.entries;
  EXPECT_EQ(e[99].depth, 0);
  EXPECT_EQ(e[98].depth, 1);
  EXPECT_EQ(e[97].depth, 2);
  EXPECT_EQ(e[97].function, ID_BSACreateObject);
}

// A push that finds no slot must fail and leave the record unchanged to the byte, and the API call
// that needed the slot must report an error.
TEST_F(XbsaSession, PushOnFullStackFails) {
  trace(1);
  initialised();
  // BSAInit already holds slot 99, so 99 more pushes take the slots from 98 down to 0.
  for (int i = 0; i < CBBSA_STACK_SIZE - 1; ++i)
    ASSERT_EQ(_cbbsa_push_function(h, &s->sequence, ID__cbbsa_check_lgname), 0);
  ASSERT_EQ(s->sequence.top, 0);
  const cbbsa_sequence_t before = s->sequence;
  EXPECT_EQ(_cbbsa_push_function(h, &s->sequence, ID__cbbsa_check_lgname), CBBSA_RC_SEQUENCE_STACK_UNDERFLOW);
  EXPECT_EQ(memcmp(&before, &s->sequence, sizeof before), 0);
  // The frame maps it as any extension code: an API call answers 3.
  EXPECT_EQ(BSABeginTxn(h), BSA_RC_ABORT_SYSTEM_ERROR);
  // BSABeginTxn is allowed by the rules here, as BSAInit is the nearest API call below. It fails
  // only because its own entry finds no slot.
  EXPECT_EQ(memcmp(&before, &s->sequence, sizeof before), 0);
  // The stack grows downward, so a full one is reported as underflow: the next index would be -1,
  // with 0 the lowest.
  EXPECT_TRUE(mentions("the call sequence stack experienced underflow. Index -1 of 0 reached at routine "
                       "BSABeginTxn called by _cbbsa_check_lgname"));
}

// Two kinds of damage are tried, a wrong magic and a top out of range. Both stop an API call with
// 3, but a bare return answers BAD_HANDLE for the first and 3 for the second.
TEST_F(XbsaSession, DamagedStackRecord) {
  initialised();
  s->sequence.magic = 0;
  EXPECT_EQ(BSABeginTxn(h), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(_cbbsa_return(h, 0, nullptr, nullptr, nullptr), BSA_RC_BAD_HANDLE);
  s->sequence.magic = CBBSA_MAGIC_LIVE;
  // One more than 100, which is still valid because it marks the empty stack.
  s->sequence.top = 101;
  EXPECT_EQ(_cbbsa_check_cbbsa_sequence_t(h, &s->sequence), CBBSA_RC_OUT_OF_RANGE);
  EXPECT_EQ(BSABeginTxn(h), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(_cbbsa_return(h, 0, nullptr, nullptr, nullptr), BSA_RC_ABORT_SYSTEM_ERROR);
  // Puts back the true top, with BSAInit alone in slot 99.
  s->sequence.top = 99;
  EXPECT_EQ(_cbbsa_check_cbbsa_sequence_t(h, nullptr), CBBSA_RC_BAD_PARAMETER);
}

// Leaving a routine moves the top up, so a pop too many is reported as overflow: index 101, one
// past the empty mark of 100. The top itself does not move.
TEST_F(XbsaSession, PopOnEmptyStack) {
  trace(1);
  int32_t id = 0;
  EXPECT_EQ(_cbbsa_pop_function(h, &id, &s->sequence), CBBSA_RC_OUT_OF_RANGE);
  EXPECT_EQ(s->sequence.top, CBBSA_STACK_SIZE);
  EXPECT_TRUE(has_line("the call sequence stack experienced overflow. Index 101 of 100 reached when leaving "
                       "routine unknown function"));
  EXPECT_EQ(_cbbsa_get_current_function(h, &id), CBBSA_RC_OUT_OF_RANGE);
  // With no routine on the stack the output is set to CBBSA_FN_MIN, which does not count as an API
  // function.
  EXPECT_EQ(id, CBBSA_FN_MIN);
}

// A search gives the slot of the entry, not its depth, and its return code says whether there was
// a match.
TEST_F(XbsaSession, FindFunction) {
  initialised();
  ASSERT_EQ(BSABeginTxn(h), 0);
  int32_t at = -1;
  EXPECT_EQ(_cbbsa_find_function(h, &at, &s->sequence, ID_BSAInit), BSA_RC_MATCH_EXISTS);
  EXPECT_EQ(at, 99);
  EXPECT_EQ(_cbbsa_find_function(h, &at, &s->sequence, ID_BSABeginTxn), BSA_RC_MATCH_EXISTS);
  EXPECT_EQ(at, 98);
  EXPECT_EQ(_cbbsa_find_function(h, &at, &s->sequence, ID_BSAGetObject), BSA_RC_NO_MATCH);
  // A miss sets the output to 0, which is also a real slot, so callers must go by the return code
  // and not by the index.
  EXPECT_EQ(at, 0);
  EXPECT_EQ(_cbbsa_is_xbsa_function(h, ID_BSATerminate), 1);
  EXPECT_EQ(_cbbsa_is_xbsa_function(h, CBBSA_FN_MIN), 0);
  // Having an id is not enough: the internal routines have ids too and are told apart from the API
  // calls here.
  EXPECT_EQ(_cbbsa_is_xbsa_function(h, ID__cbbsa_auth_index_session), 0);
}

// Every extension code still standing at an API call's end becomes 3, traced;
// standard codes pass unless forced.
TEST_F(XbsaSession, ResultChanges) {
  trace(4);
  initialised();
  ASSERT_EQ(_cbbsa_enter(h, ID_BSABeginTxn), 0);
  int32_t rc = CBBSA_RC_NETWORK_ERROR;
  // With 0 as the last argument only extension codes are replaced, so the network error becomes 3
  // while OBJECT_NOT_FOUND below passes through unchanged.
  _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  EXPECT_EQ(rc, BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_TRUE(has_line("changed result code from CBBSA_RC_NETWORK_ERROR (1076) to BSA_RC_ABORT_SYSTEM_ERROR (3)"));
  rc = BSA_RC_OBJECT_NOT_FOUND;
  _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  EXPECT_EQ(rc, BSA_RC_OBJECT_NOT_FOUND);
  _cbbsa_change_result(h, &rc, BSA_RC_OBJECT_NOT_FOUND, 1);  // same code: no line
  // With 1 as the last argument a standard code is replaced as well, and the change is traced.
  _cbbsa_change_result(h, &rc, BSA_RC_SUCCESS, 1);
  EXPECT_EQ(rc, BSA_RC_SUCCESS);
  EXPECT_TRUE(has_line("changed result code from BSA_RC_OBJECT_NOT_FOUND (26) to BSA_RC_SUCCESS (0)"));
  EXPECT_FALSE(mentions("from BSA_RC_OBJECT_NOT_FOUND (26) to BSA_RC_OBJECT_NOT_FOUND"));
  _cbbsa_change_result(h, nullptr, 3, 1);  // nothing happens
  // Handle 0 names no session. The result is left alone, so rc keeps the success set above.
  _cbbsa_change_result(0, &rc, 3, 1);
  EXPECT_EQ(rc, BSA_RC_SUCCESS);
}

}  // namespace
}  // namespace cbbsa_test
