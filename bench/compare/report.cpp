// Turns the timings of scripts/compare.sh into one Markdown table: one row per piece of work,
// one column per tool with the median wall time, its range and the median peak memory, then
// the ratio of the first tool's medians to each other tool's.
//
//   norvo_compare_report RESULTS [TOOL...]
//
// RESULTS holds one line per timed run, fields separated by tabs: work, tool, round, wall
// seconds, peak resident KiB, exit status. Works keep the order of first appearance; tools the
// order given, then that of first appearance. The ratios are those of the first tool.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Runs {
  std::vector<double> wall;
  std::vector<double> mib;
  bool failed = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::string format(const char* pattern, double a, double b = 0.0, double c = 0.0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, a, b, c);
  return buf;
}

std::string seconds(double s) { return s < 0.1 ? format("%.3f s", s) : format("%.2f s", s); }

std::string cell(const Runs& r) {
  if (r.failed) return "failed";
  if (r.wall.empty()) return "—";
  const auto [lo, hi] = std::minmax_element(r.wall.begin(), r.wall.end());
  std::string text = seconds(median(r.wall));
  text.append(" (").append(format(*hi < 0.1 ? "%.3f–%.3f" : "%.2f–%.2f", *lo, *hi));
  text.append("), ").append(format("%.0f MiB", median(r.mib)));
  return text;
}

// Appends " text |" to a table row.
void add(std::string& row, const std::string& text) { row.append(" ").append(text).append(" |"); }

std::string ratio(const Runs& mine, const Runs& peer) {
  if (mine.failed || peer.failed || mine.wall.empty() || peer.wall.empty()) return "—";
  return format("%.2fx time, %.2fx memory", median(mine.wall) / median(peer.wall),
                median(mine.mib) / median(peer.mib));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: norvo_compare_report RESULTS [TOOL...]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "norvo_compare_report: cannot read %s\n", argv[1]);
    return 2;
  }
  std::vector<std::string> works, tools(argv + 2, argv + argc);
  std::map<std::pair<std::string, std::string>, Runs> runs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) f.push_back(field);
    if (f.size() != 6) {
      std::fprintf(stderr, "norvo_compare_report: bad line: %s\n", line.c_str());
      return 2;
    }
    if (std::find(works.begin(), works.end(), f[0]) == works.end()) works.push_back(f[0]);
    if (std::find(tools.begin(), tools.end(), f[1]) == tools.end()) tools.push_back(f[1]);
    Runs& r = runs[{f[0], f[1]}];
    if (f[5] != "0") r.failed = true;
    r.wall.push_back(std::stod(f[3]));
    r.mib.push_back(std::stod(f[4]) / 1024.0);
  }
  if (tools.empty()) return 0;

  std::string head = "| work |", rule = "| --- |";
  for (const auto& t : tools) {
    add(head, t);
    rule += " --- |";
  }
  for (std::size_t i = 1; i < tools.size(); ++i) {
    add(head, "÷ " + tools[i]);
    rule += " --- |";
  }
  std::printf("%s\n%s\n", head.c_str(), rule.c_str());
  for (const auto& w : works) {
    std::string row = "|";
    add(row, w);
    for (const auto& t : tools) add(row, cell(runs[{w, t}]));
    for (std::size_t i = 1; i < tools.size(); ++i) {
      add(row, ratio(runs[{w, tools[0]}], runs[{w, tools[i]}]));
    }
    std::printf("%s\n", row.c_str());
  }
  return 0;
}
