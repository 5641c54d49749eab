// Running iqm as a process in a scratch folder, and reading its CSV output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace iqm_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class scratch_dir {
public:
    scratch_dir() {
        std::string templ = (fs::temp_directory_path() / "iqm_test_XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~scratch_dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct run_result {
    int status = -1;  // exit status; -1 when the process did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out;  // standard output
    std::string err;  // standard error
    std::vector<std::string> err_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs iqm with the arguments; stdin is empty (or the file stdin_path), stdout and stderr are
// captured separately.
inline run_result run_iqm(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null") {
    static int counter = 0;
    const std::string base = (fs::temp_directory_path() /
                              ("iqm_run_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
                                 .string();
    std::string cmd = "exec " + shell_quote(IQM_EXECUTABLE);
    for (const std::string& a : args) cmd += " " + shell_quote(a);
    cmd += " <" + shell_quote(stdin_path) + " >" + shell_quote(base + ".out") + " 2>" +
           shell_quote(base + ".err");
    const int w = std::system(cmd.c_str());
    run_result r;
    if (WIFEXITED(w)) r.status = WEXITSTATUS(w);
    if (WIFSIGNALED(w)) r.signal = WTERMSIG(w);
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return r;
}

// One CSV row of iqm's output: column name to text.
using csv_row = std::map<std::string, std::string>;

inline std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

inline std::vector<csv_row> parse_csv(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::vector<csv_row> rows;
    if (!std::getline(in, line)) return rows;
    const std::vector<std::string> header = split_csv_line(line);
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split_csv_line(line);
        csv_row row;
        for (std::size_t i = 0; i < header.size() && i < f.size(); ++i) row[header[i]] = f[i];
        rows.push_back(row);
    }
    return rows;
}

// A CSV number as iqm writes it (%.17g, or inf / nan), back to the exact double.
inline double csv_number(const csv_row& row, const std::string& column) {
    const auto it = row.find(column);
    if (it == row.end()) ADD_FAILURE() << "no column " << column;
    if (it == row.end() || it->second.empty()) return std::nan("");
    return std::strtod(it->second.c_str(), nullptr);
}

}  // namespace iqm_test
