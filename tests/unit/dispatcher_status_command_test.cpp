// The table `ostik dispatcher status` prints from /slots and /queue.
#include "dispatcher/status_command.h"

#include <gtest/gtest.h>

namespace ostik::dispatcher {
namespace {

TEST(StatusTable, OneAlignedLinePerSlotAndQueuedRequest) {
  // As the dispatcher answers: slots by name, the queue oldest first.
  Result<SlotsAnswer> slots = json::decode<SlotsAnswer>(
      R"({"queue_length":2,"slots":{)"
      R"("ostik-slot-1":{"Config":{"Name":"ostik-slot-1","URL":"http://127.0.0.1:19999"},)"
      R"("status":"busy","assigned_issue":42,"assigned_repo":"quillfen/ostik",)"
      R"("assigned_at":"2026-12-15T11:18:00+01:00","opened_pr":43},)"
      R"("ostik-slot-10":{"Config":{"Name":"ostik-slot-10","URL":"http://127.0.0.1:20008"},)"
      R"("status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":7},)"
      R"("ostik-slot-2":{"Config":{"Name":"ostik-slot-2","URL":"http://127.0.0.1:20000"},)"
      R"("status":"busy","assigned_issue":0,"assigned_repo":"quillfen/ostik",)"
      R"("assigned_at":"2026-12-13T08:00:00Z"}}})");
  ASSERT_TRUE(slots.ok()) << slots.error().message();
  // Control characters become spaces, so that a request can neither drive the terminal nor break
  // its row: the escape byte after "fix " leaves two spaces there, and the newline leaves one. The
  // second entry has no issue and an empty repository, so its ISSUE cell is a dash.
  Result<std::vector<QueuedWork>> queue = json::decode<std::vector<QueuedWork>>(
      R"([{"evt":{"event":"issue_comment","repo":"quillfen/ostik","issue":44,"user":"mira"},)"
      R"("intent":"fix \u001b[31mred\u001b[0m\nand more"},)"
      R"({"evt":{"event":"matrix_message","repo":"","user":"@ana:quillfen"},"intent":"deploy"}])");
  ASSERT_TRUE(queue.ok()) << queue.error().message();

  // From 08:00 on the 13th to 10:30 on the 15th is 2 d 2 h 30 min; once days are shown the minutes
  // are dropped. Columns are padded by characters, not bytes: the dash takes three bytes in UTF-8
  // but one column.
  EXPECT_EQ(formatStatusTable(*slots, *queue, *Timestamp::parse("2026-12-15T10:30:00Z")),
            "SLOT           STATUS  ISSUE              SINCE    PR\n"
            "ostik-slot-1   busy    quillfen/ostik#42  12 min   #43\n"
            "ostik-slot-10  free    —                  —        #7\n"
            "ostik-slot-2   busy    quillfen/ostik     2 d 2 h  —\n"
            "Warning: ostik-slot-2 has been busy for 2 d 2 h.\n"
            "\n"
            "Queue: 2 waiting, oldest first\n"
            "#  ISSUE              USER           INTENT\n"
            "1  quillfen/ostik#44  mira           fix  [31mred [0m and more\n"
            "2  —                  @ana:quillfen  deploy\n");
}

// A lost slot is shown as lost and a long-busy one by its age, each with a
// warning under the table; the warning time is the dispatcher's.
TEST(StatusTable, WarnsOfLostAndLongBusySlots) {
  // Against 10:30, the starts at 01:00, 01:30 and 10:00 give 9 h 30 min, 9 h and 30 min. The first
  // two are both past the default warning time, but the lost slot gets its own warning in place of
  // the busy one.
  Result<SlotsAnswer> slots = json::decode<SlotsAnswer>(
      R"({"queue_length":1,"slots":{)"
      R"("ostik-slot-1":{"Config":{"Name":"ostik-slot-1","URL":"http://127.0.0.1:19999"},)"
      R"("status":"busy","assigned_issue":42,"assigned_repo":"quillfen/ostik",)"
      R"("assigned_at":"2026-12-15T01:00:00Z","lost":true},)"
      R"("ostik-slot-2":{"Config":{"Name":"ostik-slot-2","URL":"http://127.0.0.1:20000"},)"
      R"("status":"busy","assigned_issue":43,"assigned_repo":"quillfen/ostik",)"
      R"("assigned_at":"2026-12-15T01:30:00Z"},)"
      R"("ostik-slot-3":{"Config":{"Name":"ostik-slot-3","URL":"http://127.0.0.1:20001"},)"
      R"("status":"busy","assigned_issue":44,"assigned_repo":"quillfen/ostik",)"
      R"("assigned_at":"2026-12-15T10:00:00Z"}}})");
  ASSERT_TRUE(slots.ok()) << slots.error().message();
  const Timestamp now = *Timestamp::parse("2026-12-15T10:30:00Z");
  // The queue line goes by the entries passed in, here none, and not by the queue_length of 1 in
  // the answer.
  EXPECT_EQ(formatStatusTable(*slots, {}, now),
            "SLOT          STATUS  ISSUE              SINCE       PR\n"
            "ostik-slot-1  lost    quillfen/ostik#42  9 h 30 min  —\n"
            "ostik-slot-2  busy    quillfen/ostik#43  9 h         —\n"
            "ostik-slot-3  busy    quillfen/ostik#44  30 min      —\n"
            "Warning: ostik-slot-1 stopped answering: its request went back to the queue, and it "
            "takes no work until its listener answers again.\n"
            "Warning: ostik-slot-2 has been busy for 9 h.\n"
            "\n"
            "Queue: empty\n");
  // The fourth argument is the number of requests left out of the queue list, the fifth the busy
  // warning time. At 10 hours the slot busy for 9 h no longer warns, while the lost warning does
  // not depend on that time.
  const std::string later = formatStatusTable(*slots, {}, now, 0, std::chrono::hours(10));
  EXPECT_EQ(later.find("has been busy"), std::string::npos) << later;
  EXPECT_NE(later.find("ostik-slot-1 stopped answering"), std::string::npos) << later;
}

TEST(StatusTable, EmptyQueueAndLongIntents) {
  SlotsAnswer slots;
  // The name is given only as the map key, so the SLOT column comes from there. The other fields
  // keep their defaults and show as dashes, which is why the current time can be passed without
  // making the output vary.
  slots.slots["ostik-slot-1"].status = "free";
  EXPECT_EQ(formatStatusTable(slots, {}, Timestamp::now()),
            "SLOT          STATUS  ISSUE  SINCE  PR\n"
            "ostik-slot-1  free    —      —      —\n"
            "\n"
            "Queue: empty\n");

  QueuedWork longOne;
  longOne.evt.repo = "o/r";
  longOne.evt.issue = 1;
  longOne.intent = std::string(100, 'x');
  const std::string table = formatStatusTable(slots, {longOne}, Timestamp::now());
  // 71 letters and the ellipsis make 72 characters; the next check proves that no further letter
  // gets through.
  EXPECT_NE(table.find(std::string(71, 'x') + "…\n"), std::string::npos) << table;
  EXPECT_EQ(table.find(std::string(72, 'x')), std::string::npos) << table;

  // What /queue left out is counted, not listed.
  const std::string cut = formatStatusTable(slots, {longOne}, Timestamp::now(), 149);
  // The one entry passed in and the 149 left out make 150.
  EXPECT_NE(cut.find("Queue: 150 waiting, oldest first\n"), std::string::npos) << cut;
  EXPECT_TRUE(cut.ends_with("…\n… and 149 more\n")) << cut;
}

}  // namespace
}  // namespace ostik::dispatcher
