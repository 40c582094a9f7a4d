// DomainTrie maps domain patterns to values and finds, for a concrete host
// name, the one stored pattern that covers it. Patterns:
//   "example.com"    the name itself
//   "*.example.com"  exactly one label below the name ("*" may stand at any level)
//   ".example.com"   one or more labels below the name
//   "+.example.com"  the name and everything below it (stored as both forms above)
// At every level, from the top-level label down, the exact label is tried
// first, then "*", then the leading-dot form, backing up when a branch dead-ends.
//
//   trie::DomainTrie<int> t;
//   t.Insert("+.example.com", 1);
//   if (auto* n = t.Search("a.example.com")) use(n->Data());
//   auto set = t.NewDomainSet();   // frozen succinct copy of the patterns
//
// Built by one task, then only read: Search is safe from many threads at once,
// Insert and Optimize are not.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/trie/domain.h"
#include "proxycore/component/trie/domain_set.h"

namespace quarl::trie {

inline const Error ErrInvalidDomain = Error::Sentinel("invalid domain");

namespace internal {
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace internal

template <typename T>
class DomainTrie;

template <typename T>
class Node {
 public:
  const T& Data() const { return data_; }
  bool Inited() const { return inited_; }

 private:
  friend class DomainTrie<T>;
  using ChildMap =
      std::unordered_map<std::string, std::unique_ptr<Node>, internal::StringHash, std::equal_to<>>;

  const Node* GetChild(std::string_view label) const {
    if (child_map_) {
      auto it = child_map_->find(label);
      return it == child_map_->end() ? nullptr : it->second.get();
    }
    if (child_node_ && child_str_ == label) return child_node_.get();
    return nullptr;
  }

  Node* GetOrNewChild(std::string_view label) {
    if (auto* c = GetChild(label)) return const_cast<Node*>(c);
    auto child = std::make_unique<Node>();
    Node* raw = child.get();
    if (child_map_) {
      child_map_->emplace(std::string(label), std::move(child));
    } else if (!child_node_) {
      child_node_ = std::move(child);
      child_str_ = std::string(label);
    } else {
      // A map only from the second child on: most nodes have one child.
      child_map_ = std::make_unique<ChildMap>();
      child_map_->emplace(std::move(child_str_), std::move(child_node_));
      child_str_.clear();
      child_map_->emplace(std::string(label), std::move(child));
    }
    return raw;
  }

  bool HasChildren() const { return child_node_ || (child_map_ && !child_map_->empty()); }

  template <typename F>
  void ForEachChild(F&& f) const {
    if (child_map_) {
      for (auto& [label, child] : *child_map_) {
        if (!f(std::string_view(label), *child)) return;
      }
    } else if (child_node_) {
      f(std::string_view(child_str_), *child_node_);
    }
  }

  void Optimize() {
    if (child_map_) {
      if (child_map_->empty()) {
        child_map_.reset();
      } else if (child_map_->size() == 1) {
        auto it = child_map_->begin();
        child_str_ = it->first;
        child_node_ = std::move(it->second);
        child_map_.reset();
      } else {
        auto fresh = std::make_unique<ChildMap>(child_map_->size());
        for (auto& [label, child] : *child_map_) {
          child->Optimize();
          fresh->emplace(std::string(label), std::move(child));
        }
        child_map_ = std::move(fresh);
        return;
      }
    }
    child_str_.shrink_to_fit();
    if (child_node_) child_node_->Optimize();
  }

  std::unique_ptr<ChildMap> child_map_;
  std::unique_ptr<Node> child_node_;
  std::string child_str_;
  bool inited_ = false;
  T data_{};
};

template <typename T>
class DomainTrie {
 public:
  DomainTrie() : root_(std::make_unique<Node<T>>()) {}

  // Stores the pattern with its value, replacing the value of an equal
  // pattern. Fails with ErrInvalidDomain and stores nothing for a refused text.
  Result<void> Insert(std::string_view domain, T data) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return Unexpected(ErrInvalidDomain);
    if ((*labels)[0] == "+") {
      std::vector<std::string> rest(labels->begin() + 1, labels->end());
      Store(rest, data);
      rest.insert(rest.begin(), std::string());
      Store(rest, std::move(data));
    } else {
      Store(*labels, std::move(data));
    }
    return {};
  }

  // The node of the best pattern covering the host name, or nullptr. A name
  // with a leading or trailing dot never matches.
  // Rules and hosts ask this for every connection and every query: names
  // of usual length are split on the stack.
  const Node<T>* Search(std::string_view domain) const {
    if (!root_) return nullptr;
    std::array<char, 256> buf;
    std::array<std::string_view, 128> views;
    int n = SplitDomainInto(domain, buf, views);
    if (n == 0 || (n > 0 && views[0].empty())) return nullptr;
    const Node<T>* found = nullptr;
    if (n > 0) {
      found = SearchFrom(root_.get(), std::span<const std::string_view>(views.data(), static_cast<size_t>(n)),
                         static_cast<size_t>(n));
    } else {
      auto labels = ValidAndSplitDomain(domain);
      if (!labels || (*labels)[0].empty()) return nullptr;
      std::vector<std::string_view> long_views(labels->begin(), labels->end());
      found = SearchFrom(root_.get(), long_views, long_views.size());
    }
    return found && found->inited_ ? found : nullptr;
  }

  // Calls f(pattern, value) for every stored pattern until f answers false.
  // Leading-dot patterns are reported in their "+." form, the form the
  // succinct set holds them in.
  void Foreach(const std::function<bool(const std::string&, const T&)>& f) const {
    if (!root_) return;
    std::vector<std::string_view> path;
    bool go = true;
    root_->ForEachChild([&](std::string_view label, const Node<T>& child) {
      path.assign(1, label);
      if (!Walk(child, path, f)) return go = false;
      if (child.inited_ && !f(std::string(label), child.data_)) return go = false;
      return true;
    });
  }

  bool IsEmpty() const { return !root_ || !root_->HasChildren(); }

  // Drops spare maps and label capacity after loading; answers are unchanged.
  void Optimize() {
    if (root_) root_->Optimize();
  }

  // The patterns frozen into a succinct set; nullptr when there are none.
  std::unique_ptr<DomainSet> NewDomainSet() const {
    std::vector<std::string> keys;
    Foreach([&](const std::string& key, const T&) {
      keys.push_back(key);
      return true;
    });
    return DomainSet::Build(std::move(keys));
  }

 private:
  void Store(const std::vector<std::string>& labels, T data) {
    Node<T>* n = root_.get();
    for (size_t i = labels.size(); i-- > 0;) n = n->GetOrNewChild(labels[i]);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  static const Node<T>* SearchFrom(const Node<T>* n, std::span<const std::string_view> labels, size_t left) {
    if (left == 0) return n;
    if (const Node<T>* c = n->GetChild(labels[left - 1])) {
      if (const Node<T>* r = SearchFrom(c, labels, left - 1); r && r->inited_) return r;
    }
    if (const Node<T>* c = n->GetChild("*")) {
      if (const Node<T>* r = SearchFrom(c, labels, left - 1); r && r->inited_) return r;
    }
    return n->GetChild("");
  }

  // Returns false once f asked to stop.
  static bool Walk(const Node<T>& n, std::vector<std::string_view>& path,
                   const std::function<bool(const std::string&, const T&)>& f) {
    bool go = true;
    n.ForEachChild([&](std::string_view label, const Node<T>& child) {
      path.push_back(label);
      if (child.inited_) {
        // A key that starts with the empty label (".example.com") is the
        // "+." wildcard it was inserted as.
        std::string key;
        if (path.size() > 1 && path.back().empty()) key.push_back('+');
        for (size_t i = path.size(); i-- > 0;) {
          key.append(path[i]);
          if (i > 0) key.push_back('.');
        }
        if (!f(key, child.data_)) go = false;
      }
      if (go && !Walk(child, path, f)) go = false;
      path.pop_back();
      return go;
    });
    return go;
  }

  std::unique_ptr<Node<T>> root_;
};

}  // namespace quarl::trie
