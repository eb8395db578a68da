// The command line of a benchmark: named options that each take one value ("--reads 100" or
// "--reads=100") and --help. `parse` answers --help with the usage on standard output (exit
// status 0) and a bad command line with the usage and what is wrong on standard error (exit
// status 2), so that a benchmark asked for either ends before it does anything.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bench_support {

class Options {
 public:
  // `about`: what the benchmark measures, printed under the usage line.
  Options(std::string program, std::string about) : program_(std::move(program)), about_(std::move(about)) {}

  // An option "--name VALUE" that sets `target`; its value when added is the default shown.
  // Numbers (integers and floating point) must be positive; a vector of doubles takes positive
  // numbers separated by commas; a path must name an existing directory.
  template <class T>
  Options& add(std::string name, std::string value_name, std::string help, T& target) {
    options_.push_back({std::move(name), std::move(value_name), std::move(help), show(target),
                        [&target](const std::string& text) { return assign(text, target); }});
    return *this;
  }

  // Reads the command line; the exit status when the program must end now (after --help or a
  // bad argument), nothing when it may run.
  std::optional<int> parse(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i)
      if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
        std::fputs(usage(true).c_str(), stdout);
        return 0;
      }
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      std::optional<std::string> value;
      if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
      }
      const Option* option = nullptr;
      for (const auto& o : options_)
        if (o.name == arg) option = &o;
      if (option == nullptr) return fail("unrecognized argument: " + std::string(argv[i]));
      if (!value) {
        if (i + 1 == argc) return fail("argument " + arg + ": expected one value");
        value = argv[++i];
      }
      if (auto problem = option->set(*value)) return fail("argument " + arg + ": " + *problem);
    }
    return std::nullopt;
  }

  std::string usage(bool full) const {
    std::string text = "usage: " + program_ + " [--help]";
    for (const auto& o : options_) text += " [" + o.name + " " + o.value_name + "]";
    text += "\n";
    if (!full) return text;
    text += "\n" + about_ + "\n\noptions:\n";
    std::size_t width = 6;  // "--help"
    for (const auto& o : options_) width = std::max(width, o.name.size() + 1 + o.value_name.size());
    auto row = [&](const std::string& left, const std::string& right) {
      text += "  " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
    };
    for (const auto& o : options_) row(o.name + " " + o.value_name, o.help + " (default: " + o.default_text + ")");
    row("--help", "print this text and exit");
    return text;
  }

 private:
  struct Option {
    std::string name, value_name, help, default_text;
    std::function<std::optional<std::string>(const std::string&)> set;  // a problem, or nothing
  };

  int fail(const std::string& problem) const {
    std::fprintf(stderr, "%s%s: error: %s\n", usage(false).c_str(), program_.c_str(), problem.c_str());
    return 2;
  }

  static std::string quoted(const std::string& text) { return "'" + text + "'"; }

  template <class T>
  static std::optional<std::string> number(const std::string& text, T& out) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if constexpr (std::is_integral_v<T>) {
      if (ec != std::errc() || end != text.data() + text.size() || value <= 0)
        return quoted(text) + " is not a positive whole number";
    } else {
      if (ec != std::errc() || end != text.data() + text.size() || !(value > 0) || !std::isfinite(value))
        return quoted(text) + " is not a positive number";
    }
    out = value;
    return std::nullopt;
  }

  template <class T>
  static std::optional<std::string> assign(const std::string& text, T& target) {
    if constexpr (std::is_arithmetic_v<T>) {
      return number(text, target);
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
      std::vector<double> values;
      std::stringstream in(text);
      for (std::string item; std::getline(in, item, ',');) {
        double v = 0;
        if (auto problem = number(item, v)) return problem;
        values.push_back(v);
      }
      if (values.empty() || text.back() == ',') return quoted(text) + " is not a list of positive numbers";
      target = std::move(values);
      return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      struct stat st {};
      if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return quoted(text) + " is not a directory";
      target = text;
      return std::nullopt;
    } else {
      target = text;
      return std::nullopt;
    }
  }

  template <class T>
  static std::string show(const T& value) {
    if constexpr (std::is_same_v<T, std::vector<double>>) {
      std::string out;
      for (double v : value) out += (out.empty() ? "" : ",") + show(v);
      return out;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return value.string();
    } else {
      std::ostringstream out;
      out << value;
      return out.str();
    }
  }

  std::string program_, about_;
  std::vector<Option> options_;
};

}  // namespace bench_support
