// The sandbox: drive letters and network names mapped to host folders, path resolution, the
// attribute table and the share-mode table.
// Leaves out: 8.3 short names, alternate data streams, security descriptors, and attributes shared
// between processes (the attribute table belongs to the process that set them).
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include "file_internal.h"
#include "wincompat/layer.h"
#include "wincompat/testing_files.h"

namespace wincompat::detail {
std::string& ExecutablePathOverride();
}

namespace wincompat::files {
std::u16string CurrentDirectoryText();
namespace {

// One open handle. The file is identified by device and inode, so opens through different names or
// links of one file meet in the share checks.
struct OpenRecord {
  dev_t dev;
  ino_t ino;
  DWORD access;
  DWORD share;
};

// The state of the layer for the whole process. `lock` is not recursive, so functions that take
// it, such as Root or ForgetAttributes, must not be called while it is held.
struct Model {
  std::mutex lock;
  // Empty until Root() chooses a folder or SetSandboxRoot names one.
  std::string root;
  // True only for the temporary folder that Root() picks itself; it decides whether the tree is
  // removed at exit.
  bool ownRoot = false;
  // Keyed by host path. A missing entry stands for the default that StoredAttributes supplies.
  std::map<std::string, DWORD> attributes;
  std::map<void*, OpenRecord> opens;
  // Files marked for deletion whose removal waits for the last close.
  std::set<std::pair<dev_t, ino_t>> deletePending;
  // Empty: the host process's working folder (as a rooted path), until SetCurrentDirectoryW.
  std::u16string currentDirectory;
  uint64_t diskFree = 0;
};

// The object is never destroyed, so the exit handler and late callers can still use it.
Model& M() {
  static Model* m = new Model;
  return *m;
}

// Runs at exit. A folder taken from the environment or from SetSandboxRoot is left alone.
void RemoveOwnRoot() {
  Model& m = M();
  if (m.ownRoot && !m.root.empty()) RemoveTree(m.root);
}

// The folder is chosen on first use and then kept: WINCOMPAT_SANDBOX if set and not empty,
// otherwise a temporary folder with the process id in its name, so that processes do not share one
// by default.
std::string Root() {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  if (m.root.empty()) {
    const char* env = getenv("WINCOMPAT_SANDBOX");
    if (env && *env) {
      m.root = env;
    } else {
      m.root = "/tmp/wincompat-sandbox-" + std::to_string(getpid());
      m.ownRoot = true;
      atexit(RemoveOwnRoot);
    }
    mkdir(m.root.c_str(), 0777);
  }
  return m.root;
}

// Creates each level in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 skips the leading
// slash. Levels that already exist make mkdir fail, which is ignored.
void MakeDirs(const std::string& p) {
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0777);
  }
}

// Only bits that the host file system cannot tell are stored. Directory, reparse point and normal
// are worked out anew in AttributesOf.
const DWORD kStoredMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Execute access counts as reading. GENERIC_ALL satisfies this and the next two tests, while pure
// attribute access satisfies none of them.
bool Readable(DWORD access) {
  return access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE);
}
bool Writable(DWORD access) {
  return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}
bool Deleting(DWORD access) { return access & (DELETE | GENERIC_ALL); }

// The folder entry of `dir` whose name equals `name` ignoring letter case, or `name` itself.
std::string MatchName(const std::string& dir, const std::string& name) {
  struct stat st;
  // An exact match wins, so "Foo" and "foo" in one host folder both stay reachable, and the usual
  // case needs no scan.
  if (lstat((dir + "/" + name).c_str(), &st) == 0) return name;
  DIR* d = opendir(dir.c_str());
  if (!d) return name;
  std::string found = name;
  while (dirent* e = readdir(d)) {
    // If several entries differ only in case, the first that readdir returns is taken.
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  // Without a match this is still the caller's spelling, which a newly created file then gets.
  return found;
}

}  // namespace

std::u16string Widen(const std::string& s) { return wincompat::detail::Utf8ToUtf16(s); }
std::string Narrow(const std::u16string& s) { return wincompat::detail::Utf16ToUtf8(s.data(), s.size()); }

// Null is caught here, before a string is built from the pointer.
Resolved Resolve(LPCWSTR path) {
  if (!path) {
    Resolved r;
    r.error = ERROR_INVALID_PARAMETER;
    return r;
  }
  return ResolveUtf16(std::u16string(path));
}

namespace {
Resolved ResolveAny(const std::u16string& input, bool anyLength);
}

// The long form names a drive path ("\\?\C:\...") or a network one ("\\?\UNC\server\share\...");
// Windows takes nothing relative and no second pair of backslashes after it. The model also keeps
// its rooted host paths ("\\?\\tmp\x") there.
Resolved ResolveUtf16(const std::u16string& input, bool anyLength) {
  std::u16string p = input;
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  if (p.rfind(u"\\\\?\\", 0) == 0) {
    const std::u16string rest = p.substr(4);
    // Setting bit 0x20 folds ASCII letters to lower case: 'U' (0x55) becomes 'u' (0x75).
    const bool unc = rest.size() >= 4 && (rest[0] | 0x20) == u'u' && (rest[1] | 0x20) == u'n' &&
                     (rest[2] | 0x20) == u'c' && rest[3] == u'\\';
    const bool drive = rest.size() >= 2 && rest[1] == u':';
    const bool hostRooted = !rest.empty() && rest[0] == u'\\' && !(rest.size() >= 2 && rest[1] == u'\\');
    // Refuses "\\?\name", which would be relative, and "\\?\\\server", which has a second pair of
    // backslashes.
    if (!unc && !drive && !hostRooted) {
      Resolved r;
      r.error = ERROR_INVALID_NAME;
      return r;
    }
  }
  // The original text is passed on, because ResolveAny converts the separators itself and measures
  // the caller's length.
  return ResolveAny(input, anyLength);
}

namespace {

// Splits the path into a head (drive, share or host root) and the rest, reduces the rest to plain
// components, then builds two results: `full` for Windows callers and `host` for system calls.
// `ok` says only that the text could be resolved; whether the file exists is for the caller to
// find out.
Resolved ResolveAny(const std::u16string& input, bool anyLength) {
  Resolved r;
  std::u16string p = input;
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  bool extended = false;
  if (p.rfind(u"\\\\?\\", 0) == 0) {
    extended = true;
    p = p.substr(4);
    // Turns "\\?\UNC\srv\s" into "\\srv\s", so that one branch below serves both network forms.
    if (p.size() >= 4 && (p[0] == u'U' || p[0] == u'u') && (p[1] == u'N' || p[1] == u'n') &&
        (p[2] == u'C' || p[2] == u'c') && p[3] == u'\\')
      p = u"\\\\" + p.substr(4);
  }
  if (p.empty()) {
    r.error = ERROR_PATH_NOT_FOUND;
    return r;
  }
  // MAX_PATH includes the terminator, so 259 units are the longest ordinary path. The long form
  // and callers that ask for any length are exempt.
  if (!extended && !anyLength && input.size() >= MAX_PATH) {
    r.error = ERROR_PATH_NOT_FOUND;
    return r;
  }
  // Absolute form: "X:\rest" or "\\server\share\rest".
  std::u16string head, rest;
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    // In "\\srv\share\x" the server ends at index 5 and the share at 11, which gives the head
    // "\\srv\share" and the rest "x".
    size_t server = p.find(u'\\', 2);
    if (server == std::u16string::npos || server == 2) {
      r.error = ERROR_BAD_NETPATH;
      return r;
    }
    size_t share = p.find(u'\\', server + 1);
    head = p.substr(0, share);
    rest = share == std::u16string::npos ? u"" : p.substr(share + 1);
    // The share name is empty, as in "\\srv\": the head has 6 units and the server ended at index
    // 5.
    if (head.size() == server + 1) {
      r.error = ERROR_BAD_NETPATH;
      return r;
    }
  } else if (p.size() >= 2 && p[1] == u':') {
    head = p.substr(0, 2);
    // One letter case per drive, so "c:" and "C:" lead to the same host folder.
    if (head[0] >= u'a' && head[0] <= u'z') head[0] = (char16_t)(head[0] - 32);
    if (!(head[0] >= u'A' && head[0] <= u'Z')) {
      r.error = ERROR_INVALID_NAME;
      return r;
    }
    rest = p.substr(2);
    // "C:name" (relative to the drive's current folder) is taken from the drive's root.
    if (!rest.empty() && rest[0] == u'\\') rest = rest.substr(1);
  } else {
    std::u16string cur = CurrentDirectoryText();
    if (p[0] == u'\\') {
      // A rooted path without a drive names the host's own file system, so that host paths
      // handed in by programs and tests ("/tmp/x") reach their files.
      head = u"\\";
      rest = p.substr(1);
    } else {
      // The current folder starts with a drive, a share or a backslash, so the joined text takes
      // another branch and this call goes no deeper than once.
      if (cur.empty() || cur.back() != u'\\') cur += u'\\';
      // The current folder is a full path already; the joined path keeps the name rules of a
      // path without "\\?\" (trailing dots and spaces dropped).
      return ResolveAny(cur + p, true);
    }
  }
  // Components, with "." and ".." applied (never above the root).
  std::vector<std::u16string> parts;
  size_t i = 0;
  // The bound includes the end, so the last component is handled as well; i then becomes size + 1
  // and the loop stops. "a\.\b\..\c" leaves "a" and "c".
  while (i <= rest.size()) {
    size_t j = rest.find(u'\\', i);
    if (j == std::u16string::npos) j = rest.size();
    std::u16string c = rest.substr(i, j - i);
    if (c == u"..") {
      // At the root ".." has no effect, so it cannot lead out of the drive's or share's folder.
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != u".") {
      // Windows drops trailing dots and spaces of a name.
      if (!extended)
        while (!c.empty() && (c.back() == u'.' || c.back() == u' ')) c.pop_back();
      // A name made only of dots and spaces, such as "...", is empty by now and is skipped.
      if (!c.empty()) parts.push_back(c);
    }
    i = j + 1;
  }
  if (head == u"\\") {
    std::string host;
    r.full = u"\\";
    for (size_t k = 0; k < parts.size(); ++k) {
      const std::string name = Narrow(parts[k]);
      // The host path takes the letter case found on disk, while `full` keeps the caller's
      // spelling.
      host += "/" + MatchName(host.empty() ? "/" : host, name);
      r.full += parts[k];
      if (k + 1 < parts.size()) r.full += u"\\";
    }
    r.host = host.empty() ? "/" : host;
    // A name of its own, so a move between a rooted host path and a drive letter counts as a
    // change of volume.
    r.drive = "HOST";
    r.isRoot = parts.empty();
    r.ok = true;
    return r;
  }
  std::string host = Root();
  if (head[0] == u'\\') {
    // Lower-cased so that server and share names ignore case: "\\Srv\Share" becomes the drive
    // "UNC/srv/share" and a folder of that name under the root.
    std::string h = Narrow(head.substr(2));
    for (auto& c : h) {
      if (c == '\\') c = '/';
      else c = (char)tolower((unsigned char)c);
    }
    r.drive = "UNC/" + h;
  } else {
    r.drive = std::string(1, (char)head[0]);
  }
  host += "/" + r.drive;
  MakeDirs(host);  // every drive and share exists
  r.full = head + u"\\";
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string name = Narrow(parts[k]);
    // Matched level by level, since each folder must be found in its real spelling before its
    // entries can be searched.
    host += "/" + MatchName(host, name);
    r.full += parts[k];
    if (k + 1 < parts.size()) r.full += u"\\";
  }
  r.isRoot = parts.empty();
  r.host = host;
  r.ok = true;
  return r;
}

}  // namespace

// Looks at a link itself, so a link with a missing target still counts as present.
bool Lstat(const std::string& host, struct stat* st) { return lstat(host.c_str(), st) == 0; }

int OpenHost(const std::string& host, int flags, mode_t mode, bool folder) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; it is taken off again once
  // the type is known.
  int fd = open(host.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ENXIO) errno = EACCES;  // a FIFO without a reader, opened for writing
    return -1;
  }
  struct stat st;
  // The type is checked on the descriptor, so it belongs to the very object that was opened.
  // Devices, sockets and pipes are refused.
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (folder && S_ISDIR(st.st_mode)))) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EACCES;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void FileIdentity(const struct stat& st, DWORD* volumeSerial, uint64_t* index) {
  // The serial has 32 bits, so both halves of the device number are folded together: 0x100000802
  // gives 0x803.
  const uint64_t dev = (uint64_t)st.st_dev;
  *volumeSerial = (DWORD)(dev ^ (dev >> 32));
  *index = (uint64_t)st.st_ino;
}

bool IsDirectoryPath(const std::string& host) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder.
  return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Meant for an item already known to be missing. It looks only at the parent: if that is a folder
// the file is missing, otherwise the path is.
DWORD MissingError(const std::string& host) {
  size_t slash = host.rfind('/');
  if (slash == std::string::npos) return ERROR_PATH_NOT_FOUND;
  return IsDirectoryPath(slash == 0 ? "/" : host.substr(0, slash)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD StoredAttributes(const std::string& host, bool directory) {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  auto it = m.attributes.find(host);
  if (it != m.attributes.end()) return it->second;
  // A file with nothing stored counts as marked for archiving, a folder as having no attributes.
  return directory ? 0 : FILE_ATTRIBUTE_ARCHIVE;
}

void StoreAttributes(const std::string& host, DWORD attributes) {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  m.attributes[host] = attributes & kStoredMask;
}

// Also drops the entries of everything below the path. Keys that begin with the path lie together
// in the sorted map, but not all of them belong to it: "/a-b" sorts between "/a" and "/a/x". Such
// neighbours are stepped over, and the loop ends at the first key without the prefix.
void ForgetAttributes(const std::string& host) {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  for (auto it = m.attributes.lower_bound(host); it != m.attributes.end();) {
    if (it->first == host || it->first.rfind(host + "/", 0) == 0) {
      it = m.attributes.erase(it);
    } else if (it->first.compare(0, host.size(), host) != 0) {
      break;
    } else {
      ++it;
    }
  }
}

// Works in three steps: take the source entries out, erase what the destination had, insert the
// moved ones. Inserting earlier would let the second step erase them. Moving "/r/a" to "/r/b"
// turns the key "/r/a/x" into "/r/b/x".
void MoveAttributes(const std::string& from, const std::string& to) {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  std::map<std::string, DWORD> moved;
  for (auto it = m.attributes.begin(); it != m.attributes.end();) {
    if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = m.attributes.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = m.attributes.begin(); it != m.attributes.end();) {
    if (it->first == to || it->first.rfind(to + "/", 0) == 0) it = m.attributes.erase(it);
    else ++it;
  }
  for (auto& kv : moved) m.attributes[kv.first] = kv.second;
}

DWORD AttributesOf(const std::string& host) {
  struct stat st;
  if (!Lstat(host, &st)) return INVALID_FILE_ATTRIBUTES;
  DWORD a = 0;
  bool dir = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
    // A link to a folder carries both the reparse and the directory bit, which the remove and
    // delete functions rely on.
    dir = IsDirectoryPath(host);
  }
  if (dir) a |= FILE_ATTRIBUTE_DIRECTORY;
  a |= StoredAttributes(host, dir);
  // FILE_ATTRIBUTE_NORMAL is valid only by itself, so it appears when no other bit is set.
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

// Opens that ask for no data or delete access (attributes only) neither check nor count.
bool ShareAllows(const struct stat& st, DWORD access, DWORD share) {
  if (!Readable(access) && !Writable(access) && !Deleting(access)) return true;
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  for (auto& kv : m.opens) {
    const OpenRecord& o = kv.second;
    if (o.dev != st.st_dev || o.ino != st.st_ino) continue;
    if (!Readable(o.access) && !Writable(o.access) && !Deleting(o.access)) continue;
    // The check goes both ways: these three lines hold the new access against what the earlier
    // open shares, the next three the earlier access against what the new open shares. After an
    // open for reading that shares only reading, an open for writing fails on the second line.
    if (Readable(access) && !(o.share & FILE_SHARE_READ)) return false;
    if (Writable(access) && !(o.share & FILE_SHARE_WRITE)) return false;
    if (Deleting(access) && !(o.share & FILE_SHARE_DELETE)) return false;
    if (Readable(o.access) && !(share & FILE_SHARE_READ)) return false;
    if (Writable(o.access) && !(share & FILE_SHARE_WRITE)) return false;
    if (Deleting(o.access) && !(share & FILE_SHARE_DELETE)) return false;
  }
  return true;
}

// Share modes between processes: every open holds shared byte-range locks (open file
// description locks, far beyond any real file length) on one marker byte per access kind it has
// and per kind it does not share; another process's open tests the opposite markers. Leaves out:
// the test and the taking are not one step, and deleting by path is only checked in-process.
namespace {
const off_t kMarkBase = (off_t)0x7FFFFFFF00000000LL;
// The value is the offset of the marker byte from kMarkBase. The order must agree with the array
// in HoldShareMarks.
enum Mark { kReadAccess, kWriteAccess, kDeleteAccess, kDenyRead, kDenyWrite, kDenyDelete };

// Asks whether a write lock could be placed; it would conflict even with a shared lock, so any
// holder shows up. The call overwrites l_type with F_UNLCK if the byte is free. A failed query
// counts as not held.
bool MarkHeld(int fd, Mark mark) {
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = kMarkBase + mark;
  l.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}
}  // namespace

bool ShareAllowsElsewhere(const std::string& host, DWORD access, DWORD share) {
  if (!Readable(access) && !Writable(access) && !Deleting(access)) return true;
  // The fresh descriptor holds no locks and only asks, so closing it releases nobody's marks. A
  // file that cannot be opened here is treated as allowed.
  int fd = open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  bool allowed = !(Readable(access) && MarkHeld(fd, kDenyRead)) && !(Writable(access) && MarkHeld(fd, kDenyWrite)) &&
                 !(Deleting(access) && MarkHeld(fd, kDenyDelete)) &&
                 !(!(share & FILE_SHARE_READ) && MarkHeld(fd, kReadAccess)) &&
                 !(!(share & FILE_SHARE_WRITE) && MarkHeld(fd, kWriteAccess)) &&
                 !(!(share & FILE_SHARE_DELETE) && MarkHeld(fd, kDeleteAccess));
  close(fd);
  return allowed;
}

void HoldShareMarks(int fd, DWORD access, DWORD share) {
  if (!Readable(access) && !Writable(access) && !Deleting(access)) return;
  // Access kinds first, then the kinds not shared, in the order of Mark, because the index is
  // added to kMarkBase.
  const bool marks[] = {Readable(access), Writable(access), Deleting(access), !(share & FILE_SHARE_READ),
                        !(share & FILE_SHARE_WRITE), !(share & FILE_SHARE_DELETE)};
  for (int m = 0; m < 6; ++m) {
    if (!marks[m]) continue;
    struct flock l = {};
    // A shared lock lets several opens mark the same byte. It belongs to the open file description
    // and goes away when its last descriptor is closed.
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = kMarkBase + m;
    l.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &l);
  }
}

// Checks one direction only: deleting by path is not an open, so it has no share mode to hold
// against others.
bool DeleteAllowed(const struct stat& st) {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  for (auto& kv : m.opens) {
    const OpenRecord& o = kv.second;
    if (o.dev == st.st_dev && o.ino == st.st_ino && !(o.share & FILE_SHARE_DELETE) &&
        (Readable(o.access) || Writable(o.access) || Deleting(o.access)))
      return false;
  }
  return true;
}

// `key` identifies the open and must be passed again to UnregisterOpen; a second registration with
// the same key replaces the first.
void RegisterOpen(const struct stat& st, void* key, DWORD access, DWORD share) {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  m.opens[key] = OpenRecord{st.st_dev, st.st_ino, access, share};
}

void UnregisterOpen(void* key) {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  m.opens.erase(key);
}

// Only sets or clears the mark; the removal itself happens in DeleteIfLastClosed.
void SetDeletePending(const struct stat& st, bool pending) {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  if (pending) m.deletePending.insert({st.st_dev, st.st_ino});
  else m.deletePending.erase({st.st_dev, st.st_ino});
}

bool DeletePending(const struct stat& st) {
  Model& m = M();
  std::lock_guard<std::mutex> g(m.lock);
  return m.deletePending.count({st.st_dev, st.st_ino}) != 0;
}

// The closing handle has to be unregistered first, or its own record would keep the file. Returns
// true only if the item was removed.
bool DeleteIfLastClosed(const struct stat& st, const std::string& host) {
  {
    Model& m = M();
    std::lock_guard<std::mutex> g(m.lock);
    if (!m.deletePending.count({st.st_dev, st.st_ino})) return false;
    for (auto& kv : m.opens)
      if (kv.second.dev == st.st_dev && kv.second.ino == st.st_ino) return false;
    // Cleared along with the file, since the host may give the same inode number to a new one.
    m.deletePending.erase({st.st_dev, st.st_ino});
    // Removed under the lock, so that no open can slip in between the check and the removal.
    struct stat now;
    // The path may name a different item by now; only the one that was marked may be removed.
    if (lstat(host.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
    if ((S_ISDIR(now.st_mode) ? rmdir(host.c_str()) : unlink(host.c_str())) != 0) return false;
  }
  // Outside the block because ForgetAttributes takes the same lock.
  ForgetAttributes(host);
  return true;
}

FILETIME ToFileTime(const struct timespec& t) {
  // FILETIME counts 100 ns steps from 1601, which is 11644473600 seconds before 1970. Unix time 0
  // gives 116444736000000000.
  uint64_t v = ((uint64_t)t.tv_sec + 11644473600ull) * 10000000ull + (uint64_t)t.tv_nsec / 100;
  FILETIME f;
  f.dwLowDateTime = (DWORD)v;
  f.dwHighDateTime = (DWORD)(v >> 32);
  return f;
}

struct timespec FromFileTime(const FILETIME& f) {
  uint64_t v = ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime;
  struct timespec t;
  // The reverse of ToFileTime. The remainder is in 100 ns steps, so 116444736000000005 gives 0
  // seconds and 500 ns.
  t.tv_sec = (time_t)(v / 10000000ull) - (time_t)11644473600ll;
  t.tv_nsec = (long)(v % 10000000ull) * 100;
  return t;
}

std::string RecycleBin() {
  std::string bin = Root() + "/RecycleBin";
  mkdir(bin.c_str(), 0777);
  return bin;
}

uint64_t DiskFreeOverride() {
  std::lock_guard<std::mutex> g(M().lock);
  return M().diskFree;
}

// lstat keeps links from being followed: a link inside the tree is unlinked and its target stays.
void RemoveTree(const std::string& host) {
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(host.c_str())) {
      // Names are collected first, so the folder is not changed while it is being read and no
      // folder stays open during the recursion.
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
      for (const std::string& n : names) RemoveTree(host + "/" + n);
    }
    rmdir(host.c_str());
  } else {
    unlink(host.c_str());
  }
}

void SetCurrentDirectoryText(const std::u16string& full) {
  std::lock_guard<std::mutex> g(M().lock);
  M().currentDirectory = full;
}

std::u16string CurrentDirectoryText() {
  {
    std::lock_guard<std::mutex> g(M().lock);
    if (!M().currentDirectory.empty()) return M().currentDirectory;
  }
  char buf[4096];
  std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
  for (char& c : cwd)
    if (c == '/') c = '\\';
  return Widen(cwd);
}

}  // namespace wincompat::files

namespace wincompat::testing {

void SetSandboxRoot(const std::string& hostFolder) {
  files::Model& m = files::M();
  std::lock_guard<std::mutex> g(m.lock);
  m.root = hostFolder;
  // A folder named by the caller is never deleted at exit.
  m.ownRoot = false;
  files::MakeDirs(hostFolder);
}

std::string SandboxRoot() { return files::Root(); }

std::string HostPath(const std::string& windowsPath) {
  return files::ResolveUtf16(files::Widen(windowsPath)).host;
}

void SetExecutablePath(const std::string& windowsPath) { wincompat::detail::ExecutablePathOverride() = windowsPath; }

std::string RecycleBinFolder() { return files::RecycleBin(); }

void SetDiskFreeSpace(uint64_t bytes) {
  std::lock_guard<std::mutex> g(files::M().lock);
  files::M().diskFree = bytes;
}

// Clears attributes, current folder and disk override. The root, the registered opens and the
// pending deletions stay.
void ResetFileModel() {
  files::Model& m = files::M();
  std::lock_guard<std::mutex> g(m.lock);
  m.attributes.clear();
  m.currentDirectory.clear();
  m.diskFree = 0;
}

}  // namespace wincompat::testing
