// Parsed page templates kept for reuse across requests.
//
// Parsing a template costs far more than rendering it, but a parsed kainjow
// template keeps error state and is not safe to render from two threads at
// once. The pool hands each render a parsed template of its own: one left by
// an earlier render when there is one, a freshly parsed one otherwise, and
// takes it back afterwards. Request threads come and go with their
// connections, so the templates live here rather than in each thread.
#pragma once

#include <kainjow/mustache.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace meshlark::web {

class ParsedTemplatePool {
 public:
  using Template = kainjow::mustache::mustache;
  // Returns the template source for a key; called when no parsed one is free.
  using SourceOf = std::function<std::string(const std::string& key)>;
  using Escape = Template::escape_handler;

  // Keeps at most `spare_per_key` idle templates per key; more are freed.
  ParsedTemplatePool(SourceOf source_of, Escape escape, std::size_t spare_per_key = 32);

  // A parsed template in use by one render; goes back to the pool when the
  // lease ends, unless discarded (a render that failed leaves it unusable).
  class Lease {
   public:
    Lease(ParsedTemplatePool& pool, std::string key, std::unique_ptr<Template> parsed);
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Template& get() { return *parsed_; }
    void discard() { parsed_.reset(); }

   private:
    ParsedTemplatePool& pool_;
    std::string key_;
    std::unique_ptr<Template> parsed_;
  };

  // Throws std::logic_error when the source does not parse.
  Lease acquire(const std::string& key);

  // Idle templates held for `key` (for tests).
  std::size_t spare(const std::string& key) const;

 private:
  void give_back(const std::string& key, std::unique_ptr<Template> parsed);

  const SourceOf source_of_;
  const Escape escape_;
  const std::size_t spare_per_key_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Template>>, std::less<>> spare_;
};

}  // namespace meshlark::web
