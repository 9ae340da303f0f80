#pragma once
// Usage and cost of a stored trace record as the dashboard and the summaries show it.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::trace {

class TracePriceTable;

// Normalised usage of an answer, reading one-hour cache requests from the body that
// went upstream ("upstream"."requestBody" when it is an object, else "request"."body").
nlohmann::json extract_record_usage(const nlohmann::json &answer, std::string_view dialect,
                                    const nlohmann::json &record);
// The same, given the record's "request" and "upstream" members.
nlohmann::json extract_record_usage(const nlohmann::json &answer, std::string_view dialect,
                                    const nlohmann::json &request, const nlohmann::json &upstream);
// The record with the cost it is shown with: a snapshot priced with a stale or
// incomplete rule is re-priced ("costViewBasis" "frozen-rate-correction"); a record from
// before frozen prices is priced at today's rules ("legacy-current-reference").
nlohmann::json record_cost_view(const nlohmann::json &price_table, nlohmann::json record);
// trace_record_summary(record_cost_view(price_table, record)) without copying the
// record: the view's changes are made in place and undone, so `record` ends as it was.
nlohmann::json record_cost_summary(const nlohmann::json &price_table, nlohmann::json &record);
// The same priced from `table`: a record whose frozen snapshot stands is summarized as
// it is, and only a record priced afresh has its model's rule looked up.
nlohmann::json record_cost_summary(const TracePriceTable &table, nlohmann::json &record);
// Whether `summary`, a cost summary of `record`, shows the record as it stands: the view
// changed none of the members it may set (its start, usage, cost snapshot and
// compaction mark), so trace_record_summary(record) is the same summary.
bool cost_summary_shows_record(const nlohmann::json &summary, const nlohmann::json &record);

}  // namespace tessary::trace
