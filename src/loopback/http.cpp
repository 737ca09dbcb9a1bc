/*
 * Lookup and editing for the request and response types. Header names match without regard to case
 * through one shared search, while query and path parameters need the exact name.
 */
#include "loopback/http.hpp"

#include <algorithm>

namespace parlevo::loopback {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first match wins. The pointer refers into the list and is valid only until the list changes.
const std::string* Find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (HeaderNameEqual(k, name)) return &v;
  return nullptr;
}

}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

// Missing and empty headers both give an empty string; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  const std::string* v = Find(headers, name);
  return v ? *v : std::string();
}

bool Request::HasHeader(std::string_view name) const { return Find(headers, name) != nullptr; }

std::string Request::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

bool Request::HasQuery(std::string_view name) const { return query.contains(std::string(name)); }

std::string Request::PathParam(std::string_view name) const {
  auto it = path_params.find(std::string(name));
  return it == path_params.end() ? std::string() : it->second;
}

// Removes every header of that name before appending, so duplicates collapse into one, placed
// last.
void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return HeaderNameEqual(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  const std::string* v = Find(headers, name);
  return v ? *v : std::string();
}

void Response::Set(int status_code, std::string content_type, std::string content) {
  status = status_code;
  SetHeader("Content-Type", std::move(content_type));
  body = std::move(content);
}

}  // namespace parlevo::loopback
