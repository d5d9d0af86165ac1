// An operation record's steps as their file holds them: a step's kind decides which of its fields
// the file holds, and the reader asks for those a kind needs, drops those it has no use for and
// refuses a kind it does not know.
#include "addons/operation_record.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_read.h"

namespace km {
namespace {

// A record of one step, given as its JSON text.
std::string record_with_step(const std::string& step) {
  return R"({"owner":"kmod","operation":"install","commit":0,"done":0,"steps":[)" + step + "]}";
}

struct StepCase {
  const char* step;
  // The step as the record is written again (compact), or the reader's error.
  const char* written_or_error;
};

TEST(OperationRecord, EachStepKindHoldsItsOwnFields) {
  const StepCase cases[] = {
      // A move and a stage need a source and a destination; null is no source.
      {R"({"kind":"move","from":"a","to":"b"})", R"({"kind":"move","from":"a","to":"b","optional":false})"},
      {R"({"kind":"move","to":"b"})", "missing field `from` at line 1 column 91"},
      {R"({"kind":"move","from":null,"to":"b"})", "missing field `from` at line 1 column 103"},
      {R"({"kind":"stage","from":"a"})", "missing field `to` at line 1 column 94"},
      {R"({"kind":"stage","from":"a","to":null})", "missing field `to` at line 1 column 104"},
      // A removal has no destination and no contents: given, they are dropped.
      {R"({"kind":"remove","from":"a","to":"b","data":"x"})", R"({"kind":"remove","from":"a","optional":false})"},
      {R"({"kind":"remove","to":"b"})", "missing field `from` at line 1 column 93"},
      // The writes have no source; their contents are text, or bytes when they are not UTF-8.
      {R"({"kind":"write-file","from":"a","to":"b","data":"x"})",
       R"({"kind":"write-file","to":"b","optional":false,"data":"x"})"},
      {R"({"kind":"write-seed","to":"b","optional":true,"data":[255,0]})",
       R"({"kind":"write-seed","to":"b","optional":true,"data":[255,0]})"},
      {R"({"kind":"write-file","to":"b"})", R"({"kind":"write-file","to":"b","optional":false,"data":""})"},
      {R"({"kind":"write-file","data":"x"})", "missing field `to` at line 1 column 99"},
      // Contents are dropped from every other kind.
      {R"({"kind":"copy-file","from":"a","to":"b","data":"x"})",
       R"({"kind":"copy-file","from":"a","to":"b","optional":false})"},
      // A backup step says so; any other leaves the key out.
      {R"({"kind":"move","from":"a","to":"b","backup":true})",
       R"({"kind":"move","from":"a","to":"b","optional":false,"backup":true})"},
      {R"({"kind":"move","from":"a","to":"b","backup":false})",
       R"({"kind":"move","from":"a","to":"b","optional":false})"},
      // The list form gives the fields in their order.
      {R"(["stage","a","b",true])", R"({"kind":"stage","from":"a","to":"b","optional":true})"},
      // A kind the reader does not know is refused once the step is read, before what it lacks.
      {R"({"kind":"jump","to":"b"})", "unknown step kind jump at line 1 column 91"},
      {R"({"from":"a","to":"b"})", "missing field `kind` at line 1 column 88"},
  };
  for (const StepCase& c : cases) {
    auto record = parse_operation_record(record_with_step(c.step));
    std::string answer;
    if (record.ok()) {
      ASSERT_EQ(record->steps.size(), 1u) << c.step;
      answer = ordered_json::parse(operation_record_to_text(*record))["steps"][0].dump();
    } else {
      answer = record.error();
    }
    EXPECT_EQ(answer, c.written_or_error) << c.step;
  }
}

}  // namespace
}  // namespace km
