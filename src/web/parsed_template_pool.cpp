#include "web/parsed_template_pool.h"

#include <stdexcept>
#include <utility>

namespace meshlark::web {

ParsedTemplatePool::ParsedTemplatePool(SourceOf source_of, Escape escape, std::size_t spare_per_key)
    : source_of_(std::move(source_of)), escape_(std::move(escape)), spare_per_key_(spare_per_key) {}

ParsedTemplatePool::Lease::Lease(ParsedTemplatePool& pool, std::string key, std::unique_ptr<Template> parsed)
    : pool_(pool), key_(std::move(key)), parsed_(std::move(parsed)) {}

ParsedTemplatePool::Lease::~Lease() {
  if (parsed_ && parsed_->is_valid()) pool_.give_back(key_, std::move(parsed_));
}

ParsedTemplatePool::Lease ParsedTemplatePool::acquire(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    auto found = spare_.find(key);
    if (found != spare_.end() && !found->second.empty()) {
      auto parsed = std::move(found->second.back());
      found->second.pop_back();
      return Lease(*this, key, std::move(parsed));
    }
  }
  auto parsed = std::make_unique<Template>(source_of_(key));
  if (!parsed->is_valid()) throw std::logic_error("page template '" + key + "': " + parsed->error_message());
  if (escape_) parsed->set_custom_escape(escape_);
  return Lease(*this, key, std::move(parsed));
}

std::size_t ParsedTemplatePool::spare(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = spare_.find(key);
  return found == spare_.end() ? 0 : found->second.size();
}

void ParsedTemplatePool::give_back(const std::string& key, std::unique_ptr<Template> parsed) {
  std::lock_guard lock(mutex_);
  auto& spare = spare_[key];
  if (spare.size() < spare_per_key_) spare.push_back(std::move(parsed));
}

}  // namespace meshlark::web
