// The metrics' exposition text. Its syntax is checked by promtool in the
// service tests; here, what the figures say.
#include "server/metrics.h"

#include <gtest/gtest.h>

namespace tesk {
namespace {

using namespace std::chrono_literals;

// A line counts only when it stands whole: the added leading newline lets the first line match,
// and the trailing one keeps "x 1" from matching inside "x 10", so the text's last line needs its
// newline too.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(TServerMetrics, CountsRequestsLatencyAndBytes) {
  TServerMetrics metrics;
  // Buckets are cumulative by upper bound: 500us falls within 0.001, 3ms within 0.005, 2s within 5
  // and 30s only within +Inf, giving 1, 2, 3 and 4 below; the sum is 0.0005 + 0.003 + 2 + 30 =
  // 32.0035.
  metrics.CountRequest(200, "/api/books", 500us, 10);
  metrics.CountRequest(204, "/api/books", 3ms, 0);
  metrics.CountRequest(404, "404", 2s, 5);
  // The route label holds a quote, a backslash and a newline, and each comes out
  // backslash-escaped.
  metrics.CountRequest(503, "say \"hi\"\\\n", 30s, 0);
  metrics.CountSessionCreated();
  metrics.CountReload();
  // One pool timeout shows up twice: as the pool_timeout kind of db errors and in the pool
  // timeouts counter, while the connect kind still prints 0.
  metrics.DbErrors().Add(TDbErrorKind::PoolTimeout);
  const std::string text = metrics.Text(TPoolFigures{4, 3, 2}, TProcessFigures{12, 7, 1700000000});
  const char* lines[] = {
      "tesk_http_requests_total{code=\"2xx\"} 2",
      "tesk_http_requests_total{code=\"4xx\"} 1",
      "tesk_http_requests_total{code=\"5xx\"} 1",
      "tesk_route_requests_total{route=\"/api/books\"} 2",
      "tesk_route_requests_total{route=\"say \\\"hi\\\"\\\\\\n\"} 1",
      "tesk_http_request_duration_seconds_bucket{le=\"0.001\"} 1",
      "tesk_http_request_duration_seconds_bucket{le=\"0.005\"} 2",
      "tesk_http_request_duration_seconds_bucket{le=\"1\"} 2",
      "tesk_http_request_duration_seconds_bucket{le=\"5\"} 3",
      "tesk_http_request_duration_seconds_bucket{le=\"+Inf\"} 4",
      "tesk_http_request_duration_seconds_sum 32.003500",
      "tesk_http_request_duration_seconds_count 4",
      "tesk_response_body_bytes_total 15",
      "tesk_sessions_created_total 1",
      "tesk_reloads_total 1",
      "tesk_db_errors_total{kind=\"pool_timeout\"} 1",
      "tesk_db_errors_total{kind=\"connect\"} 0",
      "tesk_db_pool_timeouts_total 1",
      "tesk_db_pool_connections{state=\"open\"} 4",
      "tesk_db_pool_connections{state=\"in_use\"} 3",
      "tesk_db_pool_waiting 2",
      "process_open_fds 12",
      "process_threads 7",
      "process_start_time_seconds 1700000000",
  };
  for (const char* line : lines) EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
}

TEST(TServerMetrics, PoolLinesOnlyWithAPool) {
  TServerMetrics metrics;
  // Without pool figures the connection lines are left out, yet the timeouts counter still prints
  // 0.
  const std::string text = metrics.Text(std::nullopt, TProcessFigures{});
  EXPECT_EQ(text.find("tesk_db_pool_connections"), std::string::npos);
  EXPECT_TRUE(HasLine(text, "tesk_db_pool_timeouts_total 0"));
}

TEST(ReadProcessFigures, SeesThisProcess) {
  const TProcessFigures figures = ReadProcessFigures(5);
  EXPECT_GE(figures.OpenDescriptors, 3u);  // the standard ones at least
  EXPECT_GE(figures.Threads, 1u);
  EXPECT_EQ(figures.StartTime, 5);
}

}  // namespace
}  // namespace tesk
