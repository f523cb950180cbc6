/*
 * Drives the task-state helpers through table cases, a full-size result, the thread-local timeout
 * note, an unavailable-command handler and concurrent publishers racing QUERY. Each test fills a
 * CommonData, either directly or through the publish helpers, and compares the exact QUERY answer.
 */
#include "task_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "command_format.h"
#include "dispatcher.h"
#include "tool_run_bound.h"

namespace {

TEST(TaskStateTest, QueryAnswers) {
  // Progress below -1 and an empty taskInfo both give an empty answer; result text appears only
  // for DISKPART and GET_VOLUME_INFO, so "hidden" is left out for Configure_MODIFY.
  struct Case {
    const char* name;
    const char* info;
    int progress;
    const char* result;
    const char* code;
    const char* detail;
    const char* answer;
  } cases[] = {
      {"", "ok", 0, "", "", "", ",ok,0"},
      {"CONNECT", "ok", -1, "", "", "", "CONNECT,ok"},
      {"X", "ok", -2, "", "", "", ""},
      {"GET_VOLUME_INFO", "ok", 100, "C:1", "", "", "GET_VOLUME_INFO,ok,100,C:1"},
      {"DISKPART", "ok", 10, "r", "", "", "DISKPART,ok,10,r"},
      {"Configure_MODIFY", "ok", 100, "hidden", "", "", "Configure_MODIFY,ok,100"},
      {"DISK_FDISKANDMKFS", "fail", -1, "", "ErrorCode=MIGRATE_ERROR_FORMAT", "\"a\",\"b\"",
       "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_FORMAT,\"a\",\"b\""},
      {"Configure_MODIFY", "fail", -1, "", "ErrorCode=MIGRATE_ERROR_BCDEDIT", "",
       "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_BCDEDIT"},
      {"X", "", 0, "", "", "", ""},
  };
  for (const auto& c : cases) {
    CommonData record;
    std::strcpy(record.taskName, c.name);
    std::strcpy(record.taskInfo, c.info);
    record.taskProcess = c.progress;
    std::strcpy(record.resultText, c.result);
    std::strcpy(record.errorCode, c.code);
    std::strcpy(record.failDetail, c.detail);
    EXPECT_EQ(queryTaskAnswer(&record), c.answer) << c.name << " " << c.progress;
  }
}

TEST(TaskStateTest, LongResultTextIsNotCut) {
  CommonData record;
  std::strcpy(record.taskName, "DISKPART");
  // Fills resultText to 10239 characters, its full capacity, and expects all of them in the
  // answer.
  std::memset(record.resultText, 'r', sizeof(record.resultText) - 1);
  record.taskProcess = 100;
  EXPECT_EQ(queryTaskAnswer(&record).size(), std::strlen("DISKPART,ok,100,") + sizeof(record.resultText) - 1);
}

TEST(TaskStateTest, PublishAndReset) {
  CommonData record;
  setTaskName(&record, "DISK_FDISKANDMKFS");
  publishTaskFail(&record, "FORMAT", "\"detail\"");
  EXPECT_EQ(queryTaskAnswer(&record), "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_FORMAT,\"detail\"");
  resetCommonData(&record);
  // After a reset the name is empty, the state is "ok" and progress is 0.
  EXPECT_EQ(queryTaskAnswer(&record), ",ok,0");
  setTaskName(&record, "GET_VOLUME_INFO");
  publishTaskOk(&record, "result");
  EXPECT_EQ(queryTaskAnswer(&record), "GET_VOLUME_INFO,ok,100,result");
}

// A command whose tool run was ended at its bound says so in its detail;
// the note is the thread's own.
TEST(TaskStateTest, FailureDetailSaysATimedOutRunTimedOut) {
  // The note belongs to the thread, so these checks run on a thread of their own, and the main
  // thread's record below gets no note.
  std::thread([] {
    CommonData record;
    noteToolRunTimedOut(1500);
    publishTaskFail(&record, "BCDEDIT", "\"D:\"");
    EXPECT_EQ(queryTaskAnswer(&record), ",fail,ErrorCode=MIGRATE_ERROR_BCDEDIT,\"D:\",\"timed out after 1500 ms\"");
    // The note stays set, so a second failure on the same thread carries it even without a detail.
    publishTaskFail(&record, "SERVICE_FORBID");
    EXPECT_EQ(queryTaskAnswer(&record), ",fail,ErrorCode=MIGRATE_ERROR_SERVICE_FORBID,\"timed out after 1500 ms\"");
    // A detail that already fills the field is cut so the note still fits, and the result fills
    // the field exactly.
    const std::string full(kFailDetailSize - 1, 'x');
    publishTaskFail(&record, "CONVERT", full.c_str());
    const std::string detail = record.failDetail;
    EXPECT_EQ(detail.size(), kFailDetailSize - 1);
    // The 26 characters are a comma, two quotes and the 23-character "timed out after 1500 ms".
    EXPECT_EQ(detail.substr(detail.size() - 26), ",\"timed out after 1500 ms\"");
  }).join();
  CommonData other;
  // This is published on the main thread, which noted no timeout, so the detail is unchanged.
  publishTaskFail(&other, "FORMAT", "\"E\"");
  EXPECT_STREQ(other.failDetail, "\"E\"");
}

TEST(TaskStateTest, UnavailableHandlerPublishesFail) {
  CommonData record;
  setTaskName(&record, "Configure_MODIFY");
  auto* param = new TaskThreadParam();
  param->pCommonData = &record;
  std::strcpy(param->keyword, "BCDEDIT");
  // The handler is expected to publish NOT_AVAILABLE with a detail that names the keyword from
  // param.
  unavailableCommandThread(param);
  EXPECT_EQ(queryTaskAnswer(&record),
            "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_NOT_AVAILABLE,\"BCDEDIT is not available in this build\"");
}

// Publishers race QUERY: every answer must show one whole state.
TEST(TaskStateTest, QueryConcurrencyWithPublishers) {
  CommonData record;
  std::atomic<bool> done{false};
  std::vector<std::thread> publishers;
  // Three publishers each cycle 300 times through reset, name, progress 10 and an alternating
  // success or failure, so the querier meets the states in between.
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        resetCommonData(&record);
        setTaskName(&record, "GET_VOLUME_INFO");
        setTaskProcess(&record, 10);
        if ((i + t) % 2) {
          publishTaskOk(&record, "C:0:1");
        } else {
          publishTaskFail(&record, "GET_VOLUME_INFO", "\"x\"");
        }
      }
    });
  }
  std::thread querier([&] {
    while (!done.load()) {
      const std::string answer = queryTaskAnswer(&record);
      // Any interleaving of whole writes; never a torn field.
      const bool known = std::regex_match(
          answer, std::regex("(GET_VOLUME_INFO)?,(ok(,(0|10|100)(,C:0:1)?)?|"
                             "fail,ErrorCode=MIGRATE_ERROR_GET_VOLUME_INFO(,\"x\")?)"));
      EXPECT_TRUE(known) << answer;
    }
  });
  for (auto& p : publishers) p.join();
  done = true;
  querier.join();
}

}  // namespace
