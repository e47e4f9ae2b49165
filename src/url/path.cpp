/*
 * Brings a request path into the single form used for matching, or tells that it already has it.
 * The cleaner cuts the path at each "/" and keeps a stack of segments; the check walks the same
 * segments and stops at the first one the cleaner would drop, so the two must change together.
 */
#include "url/path.hpp"

#include <vector>

namespace qnet {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p.front() != '/') in.push_back('/');
  in.append(p);
  // Rooted clean: process segments, ".." never climbs above the root.
  std::vector<std::string_view> segs;
  std::string_view rest(in);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to remove: "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (const auto seg : segs) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // The input decides, not the segments: "/a/./" gives "/a/", but "/a/b/.." gives "/a".
  if (in.back() == '/') out.push_back('/');
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1); // a final "/" leaves rest empty: kept by cleanPath
  }
  return true;
}

} // namespace qnet
