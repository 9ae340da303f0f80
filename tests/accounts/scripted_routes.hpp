/*
 * Lets a test set an HTTP service's answers in advance and then look at what was sent to it. A
 * test fills routes_ through add(), passes each stream of the fake server to serve(), and later
 * asks count() and requests_to() about a path. One mutex guards the routes, the counts and the
 * recorded requests, so a test may add answers or read results while another thread is serving.
 */
#pragma once
// A fake service answering by path: each path has a queue of answers, used in order,
// the last one repeating; a path without answers gets 404. Requests are counted per path.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace tessary::accounts::fakes {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
};

class ScriptedRoutes {
 public:
  void add(const std::string &path, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    // Answers go behind those already waiting. With A queued and B added, the next request gets A
    // and later ones get B, so adding ends the repeating of A.
    auto &queue = routes_[path];
    for (auto &a : answers) queue.push_back(std::move(a));
  }
  void reset() {
    std::lock_guard lock(mutex_);
    routes_.clear();
    counts_.clear();
    seen_.clear();
  }
  int count(const std::string &path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  std::vector<tessary::testing::RecordedRequest> requests_to(const std::string &path) const {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(path);
    return it == seen_.end() ? std::vector<tessary::testing::RecordedRequest>() : it->second;
  }
  void serve(tessary::testing::FakeStream &stream) {
    std::string body;
    while (auto piece = stream.read_body()) body += *piece;
    const std::string target = stream.request().target;
    // The query is cut off before the lookup: /usage?a=1 is answered and counted as /usage.
    // Without a question mark find gives npos and substr keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    ScriptedAnswer answer{404, "{}"};
    {
      // The lock covers only the bookkeeping and the choice of answer. The response is written
      // after it is released, so a slow reader can't hold up other requests.
      std::lock_guard lock(mutex_);
      ++counts_[path];
      auto recorded = stream.request();
      // The recorded copy gets the text joined from the pieces read above, so requests_to() shows
      // the whole body.
      recorded.body = body;
      seen_[path].push_back(std::move(recorded));
      auto it = routes_.find(path);
      if (it != routes_.end() && !it->second.empty()) {
        answer = it->second.front();
        // The front answer is dropped only while another stands behind it, which is what keeps the
        // last one in place.
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    stream.respond(answer.status,
                   {{"content-type", "application/json"}, {"content-length", std::to_string(answer.body.size())}});
    stream.write(answer.body);
    stream.finish();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedAnswer>> routes_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<tessary::testing::RecordedRequest>> seen_;
};

}  // namespace tessary::accounts::fakes
