// HTTP header fields: canonical names and the multi-valued field map.
#include "goutils/gohttp/header.h"

#include <utility>

namespace goutils::gohttp {

namespace {

bool IsHeaderTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Avoids building a new text when the name is already canonical, the common case.
bool IsCanonical(std::string_view key) {
  bool upper = true;
  for (unsigned char c : key) {
    if (!IsHeaderTokenByte(c)) return false;
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsHeaderTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  const auto* v = Values(key);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = IsCanonical(key) ? map_.find(key) : map_.find(CanonicalHeaderKey(key));
  return it == map_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) {
  auto& v = map_[CanonicalHeaderKey(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  map_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  auto it = IsCanonical(key) ? map_.find(key) : map_.find(CanonicalHeaderKey(key));
  if (it != map_.end()) map_.erase(it);
}

}  // namespace goutils::gohttp
