/*
 * Exercises the macros that unwrap a Result or hand its failure to the caller, in plain functions
 * and in coroutines. Each small helper puts one macro between a source that succeeds or fails on
 * request and the code after it. Where a helper takes a counter, it raises it just after the
 * macro, so the count tells whether the function ran on or left early.
 */
#include "base/result.hpp"

#include <coroutine>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tessary {
namespace {

Result<int> number_or_failure(bool good) {
  if (!good) return fail("没有数字");
  return 7;
}

Result<std::unique_ptr<int>> boxed_number(bool good) {
  if (!good) return fail("没有盒子");
  return std::make_unique<int>(41);
}

Result<int> add_one(bool good, int *reached_after) {
  TSY_ASSIGN_OR_RETURN(auto value, number_or_failure(good));
  ++*reached_after;
  return value + 1;
}

Result<int> unbox(bool good) {
  // A move-only value is bound by moving it out of the result.
  TSY_ASSIGN_OR_RETURN(std::unique_ptr<int> box, boxed_number(good));
  return *box + 1;
}

// The target may also be a variable that already exists. The start value -1 would show up as -2 if
// the macro bound a new variable instead; the right answer is 7 * 2 = 14.
Result<int> assign_to_declared(bool good) {
  int value = -1;
  TSY_ASSIGN_OR_RETURN(value, number_or_failure(good));
  return value * 2;
}

Status try_then_count(bool good, int *reached_after) {
  TSY_TRY(number_or_failure(good));
  ++*reached_after;
  return ok_status();
}

// The argument is an lvalue, so the macro has to copy the message: the caller still reads it
// afterwards.
Status try_named(Result<int> &named) {
  TSY_TRY(named);
  return ok_status();
}

// Here the argument is an rvalue, so the message itself moves into the returned Status, and the
// caller's result stays failed with an empty text.
Status try_moved(Result<int> &named) {
  TSY_TRY(std::move(named));
  return ok_status();
}

TEST(ResultMacros, AssignBindsTheValueAndRunsOn) {
  int reached = 0;
  Result<int> r = add_one(true, &reached);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 8);
  EXPECT_EQ(reached, 1);
}

TEST(ResultMacros, AssignReturnsTheFailureBeforeTheNextStatement) {
  int reached = 0;
  Result<int> r = add_one(false, &reached);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "没有数字");
  EXPECT_EQ(reached, 0);
}

TEST(ResultMacros, AssignMovesAMoveOnlyValue) {
  Result<int> r = unbox(true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(unbox(false).error(), "没有盒子");
}

TEST(ResultMacros, AssignToADeclaredVariable) {
  EXPECT_EQ(*assign_to_declared(true), 14);
  EXPECT_EQ(assign_to_declared(false).error(), "没有数字");
}

TEST(ResultMacros, TryStopsOnFailureOnly) {
  int reached = 0;
  EXPECT_TRUE(try_then_count(true, &reached).ok());
  EXPECT_EQ(reached, 1);
  // The counter stays at 1 from the call before, which shows that the failure skipped the
  // increment.
  Status failed = try_then_count(false, &reached);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "没有数字");
  EXPECT_EQ(reached, 1);
}

TEST(ResultMacros, TryLeavesANamedResultItsMessage) {
  Result<int> named = fail(std::string(64, 'x'));
  EXPECT_EQ(try_named(named).error(), std::string(64, 'x'));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), std::string(64, 'x'));
}

TEST(ResultMacros, TryMovesTheErrorOutOfAnExpiringResult) {
  // A long message lives on the heap, so a move leaves the source empty; a copy would not.
  Result<int> named = fail(std::string(64, 'y'));
  EXPECT_EQ(try_moved(named).error(), std::string(64, 'y'));
  EXPECT_TRUE(named.error().empty());
}

// The smallest coroutine that returns a result: it runs to its end at once.
struct ResultTask {
  struct promise_type {
    // Points at a local of run(), and is null until run() sets it.
    Result<int> *out = nullptr;
    ResultTask get_return_object() { return ResultTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    // The body must wait for run() to set the pointer; started at creation, it would write its
    // result through null.
    std::suspend_always initial_suspend() noexcept { return {}; }
    // Stopping at the end keeps the frame alive for run() to destroy; otherwise it would free
    // itself and destroy() would act on a dead frame.
    std::suspend_always final_suspend() noexcept { return {}; }
    // The last co_return and a failure passed on by a macro both arrive here.
    void return_value(Result<int> value) { *out = std::move(value); }
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
  // Good for one call only, since it destroys the frame. The result outlives that because it sits
  // in this function, not in the promise.
  Result<int> run() {
    Result<int> out = fail("未运行");
    handle.promise().out = &out;
    handle.resume();
    handle.destroy();
    return out;
  }
};

ResultTask co_add_one(bool good, int *reached_after) {
  TSY_CO_ASSIGN_OR_RETURN(auto value, number_or_failure(good));
  ++*reached_after;
  co_return value + 1;
}

ResultTask co_try(bool good, int *reached_after) {
  TSY_CO_TRY(number_or_failure(good));
  ++*reached_after;
  co_return 1;
}

// One counter serves all four calls: the successes take it to 1 and then 2, and the failure after
// each leaves it unchanged.
TEST(ResultMacros, CoroutineTwinsBindAndPropagate) {
  int reached = 0;
  EXPECT_EQ(*co_add_one(true, &reached).run(), 8);
  EXPECT_EQ(co_add_one(false, &reached).run().error(), "没有数字");
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(*co_try(true, &reached).run(), 1);
  EXPECT_EQ(co_try(false, &reached).run().error(), "没有数字");
  EXPECT_EQ(reached, 2);
}

}  // namespace
}  // namespace tessary
