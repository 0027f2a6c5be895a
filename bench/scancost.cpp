// What a scan costs Nextcloud: the entries its scanner must visit, for the
// scans that quillmere issues after typical changes, against today's scan of
// the user's whole storage.
//
//   bench_scancost [FILES_PER_FOLDER]
//
// Builds one real user tree in a temp directory: 10 top folders, each with
// 10 folders, each with 10 leaf folders, and FILES_PER_FOLDER (default 100)
// empty files in each of the 10³ leaves, so 10⁵ files by default. Then it
// runs each workload on that tree as an SMB client would, renders the audit
// lines smbd's full_audit writes for it, folds them into one scope with
// scanScope (all of a workload's lines gathered for one scan), and counts on
// disk the entries under the scanned folder (only its direct entries when
// the scan is shallow) and under the user's whole files folder. Prints a
// Markdown table; removes the tree.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scanscope.h"

namespace fs = std::filesystem;

namespace {

const std::string LINE_PREFIX = "Dec 22 02:10:24 host smbd_audit[3799]: alice|192.168.3.7|pc|alice|";

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_scancost: %s\n", what.c_str());
  std::exit(2);
}

void touch(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::close(fd) != 0) fail("cannot create " + file.string());
}

std::size_t countEntries(const fs::path& folder, bool shallow) {
  // A scan of one entry that is a file visits that file alone.
  if (!fs::is_directory(folder)) return 1;
  std::size_t count = 0;
  if (shallow) {
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++count;
  } else {
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
      ++count;
  }
  return count;
}

// A workload: what an SMB client does, on the real tree, and the audit lines
// smbd writes for it (the layouts Samba 4.17 logs under dist/smb.conf.example).
class client {
 public:
  void edit(const fs::path& file) {
    log("create_file|ok|0x12019f|file|open|" + file.string());
    touch(file);
    log("pwrite_send|ok|" + file.string());
  }
  void put(const fs::path& file) {
    touch(file);
    log("create_file|ok|0x12019f|file|overwrite_if|" + file.string());
    log("pwrite_send|ok|" + file.string());
  }
  void mkdir(const fs::path& folder) {
    if (!fs::create_directory(folder)) fail("cannot make " + folder.string());
    log("mkdirat|ok|" + folder.string());
    log("create_file|ok|0x80|dir|create|" + folder.string());
  }
  void rename(const fs::path& from, const fs::path& to) {
    log("create_file|ok|0x10000|file|open|" + from.string());
    fs::rename(from, to);
    log("renameat|ok|" + from.string() + "|" + to.string());
  }
  void remove(const fs::path& file) {
    log("create_file|ok|0x10000|file|open|" + file.string());
    fs::remove(file);
    log("unlinkat|ok|" + file.string());
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void log(const std::string& fields) { lines_.push_back(LINE_PREFIX + fields); }

  std::vector<std::string> lines_;
};

struct workload {
  std::string name;
  std::function<void(client&, const fs::path& files)> run;
};

fs::path leaf(const fs::path& files, int top, int middle, int bottom) {
  return files / ("top" + std::to_string(top)) / ("mid" + std::to_string(middle)) /
         ("leaf" + std::to_string(bottom));
}

std::string file(int i) { return "file" + std::to_string(i) + ".odt"; }

}  // namespace

int main(int argc, char** argv) {
  const int filesPerFolder = argc > 1 ? std::atoi(argv[1]) : 100;
  if (filesPerFolder < 20) fail("FILES_PER_FOLDER must be at least 20");

  std::string root = (fs::temp_directory_path() / "quillmere-scancost-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) fail("cannot make a temp directory");
  const std::string data = root + "/srv/nextcloud/data";
  const fs::path files = data + "/alice/files";
  fs::create_directories(files);
  for (int t = 0; t < 10; ++t)
    for (int m = 0; m < 10; ++m)
      for (int b = 0; b < 10; ++b) {
        fs::path folder = leaf(files, t, m, b);
        fs::create_directories(folder);
        for (int f = 0; f < filesPerFolder; ++f) touch(folder / file(f));
      }

  const workload workloads[] = {
      {"20 files edited in one folder",
       [](client& c, const fs::path& f) {
         for (int i = 0; i < 20; ++i) c.edit(leaf(f, 3, 4, 5) / file(i));
       }},
      {"a folder of 200 files copied in",
       [](client& c, const fs::path& f) {
         fs::path copy = leaf(f, 3, 4, 5) / "Scans 2026";
         c.mkdir(copy);
         for (int i = 0; i < 200; ++i) c.put(copy / ("scan" + std::to_string(i) + ".pdf"));
       }},
      {"a folder renamed",
       [](client& c, const fs::path& f) {
         c.rename(leaf(f, 6, 1, 2), leaf(f, 6, 1, 2).parent_path() / "renamed");
       }},
      {"a mix over 5 folders under one top folder",
       [](client& c, const fs::path& f) {
         c.edit(leaf(f, 8, 0, 0) / file(1));
         c.put(leaf(f, 8, 2, 3) / "new.txt");
         c.remove(leaf(f, 8, 5, 1) / file(2));
         c.mkdir(leaf(f, 8, 7, 7) / "sub");
         c.rename(leaf(f, 8, 9, 9) / file(3), leaf(f, 8, 9, 9) / "renamed.odt");
       }},
      {"a mix over 5 folders across the tree",
       [](client& c, const fs::path& f) {
         c.edit(leaf(f, 0, 0, 0) / file(1));
         c.put(leaf(f, 2, 2, 3) / "new.txt");
         c.remove(leaf(f, 4, 5, 1) / file(2));
         c.mkdir(leaf(f, 7, 7, 7) / "sub");
         c.rename(leaf(f, 9, 9, 9) / file(3), leaf(f, 9, 9, 9) / "renamed.odt");
       }},
  };

  std::printf("Tree: %d files in 1,000 leaf folders (10 × 10 × 10, and 110 folders above them).\n\n",
              1000 * filesPerFolder);
  std::printf(
      "| Workload | Lines | Scan quillmere issues | Entries it visits | Whole-user scan visits | Fewer |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& w : workloads) {
    client c;
    w.run(c, files);
    scanScope scope;
    for (const auto& line : c.lines()) scope.merge(scanScope::fromJournalLine(line, "alice", data));

    const std::size_t whole = countEntries(files, false);
    std::string scan = "whole user";
    std::size_t visited = whole;
    if (!scope.isWholeTarget() && !scope.isEmpty()) {
      scan = "`--path='" + scope.nextcloudPath() + "'" + (scope.isShallow() ? " --shallow" : "") + "`";
      visited = countEntries(data + scope.nextcloudPath(), scope.isShallow());
    }
    std::printf("| %s | %zu | %s | %zu | %zu | %.1f× |\n", w.name.c_str(), c.lines().size(), scan.c_str(),
                visited, whole, static_cast<double>(whole) / static_cast<double>(visited));
  }
  fs::remove_all(root);
  return 0;
}
