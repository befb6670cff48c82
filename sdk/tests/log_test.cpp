// The logging facade: no sink by default, a captured record has everything.
#include <gtest/gtest.h>

#include "qor/sdk/log.hpp"

using namespace qor::sdk;

TEST(LogFacade, SilentWithoutSinkAndCapturesWithOne) {
  EXPECT_FALSE(log_enabled());
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // count() sits inside the macro's arguments, so a count still at zero shows that the macro
  // checks for a sink before it evaluates any field expression.
  QOR_LOG_INFO("t", "ignored", {"n", count()});
  EXPECT_EQ(evaluated, 0);  // fields are not built without a sink

  std::vector<LogRecord> seen;
  set_log_sink([&](const LogRecord& r) { seen.push_back(r); });
  QOR_LOG_WARN("qor_metrics::snapshot", "Snapshot failed", {"error", QorError::internal("x")},
               {"count", 3}, {"ok", true});
  QOR_LOG_DEBUG("qor_metrics", "no fields");
  // An empty callable removes the sink, so the INFO record after this line is not captured and
  // seen ends with exactly the WARN and DEBUG records.
  set_log_sink({});
  QOR_LOG_INFO("t", "after removal");

  ASSERT_EQ(seen.size(), 2u);
  const LogRecord& r = seen[0];
  EXPECT_EQ(r.level, LogLevel::Warn);
  EXPECT_EQ(r.target, "qor_metrics::snapshot");
  EXPECT_EQ(r.message, "Snapshot failed");
  ASSERT_NE(r.field("error"), nullptr);
  EXPECT_EQ(*r.field("error"), "[Internal] x");
  EXPECT_EQ(*r.field("count"), "3");
  EXPECT_EQ(*r.field("ok"), "true");
  EXPECT_EQ(r.field("missing"), nullptr);
  // file and line come from the place the macro was used, so they point into this test file.
  EXPECT_NE(std::string(r.file).find("log_test.cpp"), std::string::npos);
  EXPECT_GT(r.line, 0u);
  EXPECT_TRUE(seen[1].fields.empty());
  EXPECT_FALSE(log_enabled());
}
