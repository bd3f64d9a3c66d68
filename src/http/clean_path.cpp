/*
 * Normalises a path in one pass, using the output string as a stack: a plain segment is appended,
 * and ".." cuts the last one off.
 */
#include "http/clean_path.h"

namespace liftpass::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Where a ".." may stop backing up: after the root or after a kept "..".
  std::size_t dotdotFloor = out.size();
  std::size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' &&
               (i + 2 == path.size() || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdotFloor) {
        // Back up to the previous slash.
        std::size_t w = out.size() - 1;
        while (w > dotdotFloor && out[w] != '/') --w;
        // The slash goes too: for "/a/b/../c", "/a/b" is cut to "/a", then "/c" is added.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdotFloor = out.size();
      }
    } else {
      // The slash is written before a segment, never after, so none trails; the root already has
      // its own.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < path.size() && path[i] != '/') out.push_back(path[i++]);
    }
  }
  // Reached by "a/..", for example.
  if (out.empty()) return ".";
  return out;
}

}  // namespace liftpass::http
