/*
 * Builds the list of cells from the fixed targets plus a JSON file and swaps it in whole. reload()
 * has readTargetsFile() parse and check the groups, joins the result to the fixed cells, looks for
 * shared names and only then replaces the shared list under the mutex. A fault on the way becomes
 * the returned text and leaves the earlier list in use. The constructor does not read the file, so
 * until reload() is called current() gives the fixed cells alone.
 */
#include "target_list.h"

#include <set>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace tolvan_exporter {

namespace {

// Names the exporter's series carry themselves, and those Prometheus attaches.
const std::set<std::string> RESERVED = {"instance", "job",     "quantile", "state",
                                        "reason",   "version", "le"};

// A digit is allowed from the second character on: "r7" passes, "7r" does not. A lone "_" passes
// too, as only two leading underscores are refused.
bool validLabelName(const std::string& name) {
  if (name.empty() || name.compare(0, 2, "__") == 0) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

Target fileTarget(const std::string& text) {
  if (text.find("http://") != std::string::npos) return parseTarget(text);
  Target target;
  target.url = probeUrl(text);
  target.name = text;
  return target;
}

}  // namespace

std::vector<Target> readTargetsFile(const std::string& path) {
  namespace pt = boost::property_tree;
  pt::ptree root;
  try {
    pt::read_json(path, root);
  } catch (const pt::json_parser_error& e) {
    throw std::runtime_error(e.what());
  }
  const auto fail = [&path](std::size_t group, const std::string& what) {
    return std::runtime_error(path + ": group " + std::to_string(group + 1) + ": " + what);
  };
  // A property tree holds a scalar as data and a list as children with empty keys, so data here
  // means a bare value and, below, a key means an object.
  if (!root.data().empty()) throw std::runtime_error(path + ": expected a list of groups");
  std::vector<Target> targets;
  std::size_t index = 0;
  for (const auto& group : root) {
    if (!group.first.empty()) throw std::runtime_error(path + ": expected a list of groups");
    const auto list = group.second.get_child_optional("targets");
    if (!list || list->empty()) throw fail(index, "no \"targets\" list");
    for (const auto& member : group.second) {
      if (member.first != "targets" && member.first != "labels") {
        throw fail(index, "unknown member \"" + member.first + "\"");
      }
    }
    std::string name;
    tolvan_metrics::Labels labels;
    if (const auto label_tree = group.second.get_child_optional("labels")) {
      for (const auto& label : *label_tree) {
        if (!label.second.empty()) throw fail(index, "label \"" + label.first + "\" is no string");
        if (label.first == "target") {
          name = label.second.data();
          continue;
        }
        if (!validLabelName(label.first) || RESERVED.count(label.first) != 0) {
          throw fail(index, "label name \"" + label.first + "\" is not allowed");
        }
        labels.emplace_back(label.first, label.second.data());
      }
    }
    for (const auto& entry : *list) {
      if (!entry.first.empty() || !entry.second.empty()) {
        throw fail(index, "\"targets\" must be a list of strings");
      }
      try {
        Target target = fileTarget(entry.second.data());
        // The group's name replaces that of every entry, so a group of two entries gets the same
        // name twice, which reload() then refuses.
        if (!name.empty()) target.name = name;
        target.labels = labels;
        targets.push_back(std::move(target));
      } catch (const std::invalid_argument& e) {
        throw fail(index, e.what());
      }
    }
    ++index;
  }
  return targets;
}

TargetList::TargetList(std::vector<Target> fixed, std::string file)
    : fixed_(std::move(fixed)),
      file_(std::move(file)),
      current_(std::make_shared<const std::vector<Target>>(fixed_)) {}

std::string TargetList::reload() {
  std::string error;
  std::vector<Target> all = fixed_;
  if (!file_.empty()) {
    try {
      auto from_file = readTargetsFile(file_);
      all.insert(all.end(), from_file.begin(), from_file.end());
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (error.empty()) {
    const std::string duplicate = duplicateName(all);
    if (!duplicate.empty()) error = "the name '" + duplicate + "' is given to two targets";
  }
  // The file is read before the lock is taken, so current() waits only for the swap. Holders of
  // the old list keep it alive through their shared_ptr.
  std::lock_guard<std::mutex> lock(mutex_);
  last_ok_ = error.empty();
  if (last_ok_) current_ = std::make_shared<const std::vector<Target>>(std::move(all));
  return error;
}

std::shared_ptr<const std::vector<Target>> TargetList::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

bool TargetList::lastReloadOk() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_ok_;
}

}  // namespace tolvan_exporter
