// WebView2 over headless Chromium, driven through its DevTools pipe (--remote-debugging-pipe: the
// browser reads commands from fd 3 and writes replies and events to fd 4, each a NUL-terminated
// JSON text). Each environment starts one browser with a new empty profile folder; each controller
// is one page target attached in flat session mode. A binding and a small script injected into
// every document stand in for window.chrome.webview.postMessage; Page.setDocumentContent serves
// NavigateToString, so the page comes from the layer, never from the network; Runtime.evaluate
// serves ExecuteScript. A reader thread receives the browser's texts and posts them, as tasks, to a
// hidden window of the thread that created the environment, so every completion and event runs
// inside that thread's DispatchMessageW, as the WebView2 runtime delivers them.
// Leaves out: showing or sizing anything (visibility, bounds and zoom are stored only), the
// browser-folder and options arguments, focus, accelerator, permission, dialog and process-failure
// events, frames' own messages (only the top document's messages are delivered, as WebView2 does
// without frame interfaces), CapturePreview, web resources, and messages posted to the page.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <wrl/client.h>

#include "../file/file_internal.h"
#include "WebView2.h"
#include "wincompat/com_object.h"
#include "wincompat/layer.h"
#include "wincompat/webview2_testing.h"

// Turns WebView2 COM calls into numbered JSON commands. A call on Environment or WebView goes
// through Browser::Send, which files the callback under the command's id; the reader thread
// matches the answer to it, and the callback then runs as a posted task on the owner thread, where
// it invokes the host's handler. Events take the same road but end in the sink registered for
// their session. Environments, views and waiting callbacks hold the browser by shared pointer, so
// it ends when the last of them is gone. The owner thread has to keep dispatching messages, or no
// completion arrives.
extern char** environ;

namespace {

using Json = rapidjson::Document;
using JsonPtr = std::shared_ptr<Json>;

// The bridge script spells this name out in its own text, so the two must be changed together;
// OnEvent ignores calls of bindings with another name.
const char kBindingName[] = "__tembrixWebView2Post";
const size_t kMaxNavigateToStringBytes = 2 * 1024 * 1024;  // NavigateToString's documented limit

// Installed in every document before its own scripts run (and once in the first blank document).
const char kBridgeScript[] =
    "(function(){var c=window.chrome||(window.chrome={});if(c.webview)return;"
    "c.webview={postMessage:function(m){var j=JSON.stringify(m);"
    "if(j===undefined)throw new TypeError('The message could not be serialized.');"
    "var s=typeof m==='string',w=!s||(m.isWellFormed?m.isWellFormed():(function(){"
    "try{encodeURIComponent(m);return true;}catch(e){return false;}})()),u='';"
    "if(!w)for(var i=0;i<m.length;i++)u+=(m.charCodeAt(i)+65536).toString(16).slice(1);"
    "window.__tembrixWebView2Post(JSON.stringify({isString:s,json:j,text:s&&w?m:'',units:u}));},"
    "addEventListener:function(){},removeEventListener:function(){}};})();";

// An empty factory means that Chromium is used. No lock guards it, so it has to be set before
// other threads create environments.
wincompat::testing::WebView2EnvironmentFactory& Factory() {
  static auto* f = new wincompat::testing::WebView2EnvironmentFactory;
  return *f;
}

// Gives the text as a JSON string with its quotes, so callers add none: a"b becomes "a\"b".
// Control characters, NUL included, are written as escapes, so reading the buffer as a C string
// loses nothing.
std::string Quote(const std::string& s) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.String(s.data(), (rapidjson::SizeType)s.size());
  return b.GetString();
}

// A null pointer reads as empty text, so a null user data folder is handled like an empty one.
std::string U8(LPCWSTR s) { return s ? wincompat::detail::Utf16ToUtf8((const char16_t*)s) : std::string(); }

// Copies the text with its terminator into COM task memory, as out parameters of COM getters need:
// the caller of the getter owns the block and frees it with CoTaskMemFree. Null when the
// allocation fails, which the getters turn into E_OUTOFMEMORY.
LPWSTR TaskMemText(const std::u16string& w) {
  auto* out = (LPWSTR)CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR));
  if (!out) return nullptr;
  memcpy(out, w.data(), w.size() * sizeof(WCHAR));
  out[w.size()] = 0;
  return out;
}

LPWSTR TaskMemText(const std::string& utf8) { return TaskMemText(wincompat::detail::Utf8ToUtf16(utf8)); }

// A page string as its 16-bit units: the text, or, for a string that holds a lone surrogate (which
// UTF-8 and the DevTools JSON cannot carry), the units the bridge script sent as hexadecimal.
std::u16string PageString(const std::string& text, const std::string& hexUnits) {
  // The script fills the units only for a string that is not well formed, so an empty value means
  // that the text can be used as it is.
  if (hexUnits.empty()) return wincompat::detail::Utf8ToUtf16(text);
  std::u16string out;
  // Each unit is four hexadecimal digits with leading zeros, so "0041d800" gives 0x0041 and then
  // the lone surrogate 0xD800. A rest of fewer than four digits is ignored.
  for (size_t i = 0; i + 4 <= hexUnits.size(); i += 4)
    out.push_back((char16_t)strtoul(hexUnits.substr(i, 4).c_str(), nullptr, 16));
  return out;
}

// Checks the type first because RapidJSON's FindMember may only be called on an object. Null
// covers both a value that is no object and a missing member, so lookups can follow one another
// without trusting the shape of the browser's message.
const rapidjson::Value* Member(const rapidjson::Value& v, const char* name) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(name);
  return it == v.MemberEnd() ? nullptr : &it->value;
}

// Missing members and members of another type both read as empty, and callers treat empty as
// absent. The length is passed on, so a NUL inside the string does not cut it short.
std::string StringMember(const rapidjson::Value& v, const char* name) {
  const rapidjson::Value* m = Member(v, name);
  return m && m->IsString() ? std::string(m->GetString(), m->GetStringLength()) : std::string();
}

// --- tasks through the thread's message queue ---------------------------------------------------

const UINT kTaskMessage = WM_APP + 0x2F1;
const WCHAR kTaskClass[] = u"WincompatWebView2Tasks";

// Runs on the thread that owns the window, inside its DispatchMessageW. A task may run a message
// loop of its own, as DialogBoxParamA does, and further tasks then run nested within it; code
// called from tasks must allow for that.
LRESULT CALLBACK TaskProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg == kTaskMessage) {
    // The message carried ownership of the task. It is freed here after it ran, so whatever it
    // captured, perhaps the last reference to a browser, is released on the owner thread.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(l));
    (*task)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, w, l);
}

// The calling thread's task window; it lives as long as the thread, so that no posted task is lost.
HWND TaskWindow() {
  // The class is shared by the whole process and a second registration would fail, so it is
  // registered once, while each thread gets a window of its own.
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TaskProc;
    wc.lpszClassName = kTaskClass;
    RegisterClassExW(&wc);
  });
  // Do not destroy this window while browsers use it: DestroyWindow drops the queued messages, and
  // the tasks they point to would neither run nor be freed. The initializer runs on a thread's
  // first call, which makes that thread the one that receives the tasks.
  thread_local HWND window = CreateWindowExW(0, kTaskClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  return window;
}

// Can be called from any thread; the task runs on the thread of the window. The pointer travels in
// lParam and belongs to TaskProc once posting succeeds. When posting fails nobody will receive it,
// so it is deleted here without having run.
void PostTask(HWND window, std::function<void()> f) {
  auto* task = new std::function<void()>(std::move(f));
  if (!PostMessageW(window, kTaskMessage, 0, (LPARAM)task)) delete task;
}

// --- the browser process and its pipe -----------------------------------------------------------

using Reply = std::function<void(const rapidjson::Value* result, const std::string& error)>;
using EventSink = std::function<void(const std::string& method, const rapidjson::Value& params)>;

// Callback of nftw for one file or folder. A failed remove returns nonzero, which stops the walk;
// RemoveProfile then starts a new one.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
// The browser's helper processes may still write into the profile for a moment after it ended:
// the removal is tried again until the folder is gone (for a second at most).
void RemoveProfile(const std::string& folder) {
  struct stat st;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // FTW_DEPTH visits the contents before their folder, as a folder must be empty to be removed.
    // FTW_PHYS keeps the walk from following symbolic links out of the profile. The walk's result
    // is not used; the lstat below decides whether another attempt is needed.
    nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (lstat(folder.c_str(), &st) != 0) return;
    usleep(10000);
  }
}

// Profiles are named "profile-<pid of the host>-XXXXXX", so that a later start can tell the ones
// whose host is gone (it crashed or was killed) and sweep them.
const char kProfilePrefix[] = "profile-";

// Looks only at direct entries of the parent folder whose name has the right prefix and a process
// id. Called before each launch, with the folder that the new profile will go into.
void SweepStaleProfiles(const std::string& parent) {
  DIR* d = opendir(parent.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(kProfilePrefix, 0) != 0) continue;
    char* end = nullptr;
    // The prefix array counts its terminator, so sizeof less one is 8 and parsing starts at the
    // process id: "profile-4711-AbCdEf" gives 4711 and stops at the second dash.
    const long pid = strtol(name.c_str() + sizeof kProfilePrefix - 1, &end, 10);
    // Names without a positive number followed by a dash are left alone. Profiles of this process
    // are skipped too, since its other browsers may be using them.
    if (pid <= 0 || *end != '-' || pid == (long)getpid()) continue;
    // Signal 0 sends nothing and only tests whether the process exists. EPERM means that it exists
    // but belongs to another user, so it counts as running.
    if (kill((pid_t)pid, 0) == 0 || errno == EPERM) continue;  // its host still runs
    // Folders are collected first and removed after closedir, so the directory does not change
    // while it is being read.
    stale.push_back(parent + "/" + name);
  }
  closedir(d);
  for (const std::string& folder : stale) RemoveProfile(folder);
}

// Browsers still running when the host exits (an export never released, or released while its
// callbacks were still queued) are ended then, and their profiles removed.
struct LiveBrowsers {
  // Guards the map only. The flag is atomic because reader threads test it without taking the
  // lock.
  std::mutex lock;
  std::map<pid_t, std::string> profiles;
  std::atomic<bool> exiting{false};
};
LiveBrowsers& Live() {
  static auto* live = new LiveBrowsers;  // used at exit: never destroyed
  return *live;
}
void EndLiveBrowsers() {
  LiveBrowsers& live = Live();
  live.exiting = true;  // reader threads that see their browser go post nothing any more
  std::map<pid_t, std::string> left;
  {
    std::lock_guard<std::mutex> g(live.lock);
    // Taking the whole map under the lock settles who cleans up: a Browser destructor that comes
    // later finds no entry in UntrackBrowser and leaves the process and the profile alone. The
    // slow waiting and removing below then runs without the lock.
    left.swap(live.profiles);
  }
  for (auto& [pid, profile] : left) {
    kill(-pid, SIGKILL);  // the browser and its helpers: it leads a process group of its own
    waitpid(pid, nullptr, 0);
    RemoveProfile(profile);
  }
}
// Makes the exit clean-up responsible for the browser until UntrackBrowser takes it back. The
// clean-up is registered with the first browser, so a process that launches none has no exit
// handler from here.
void TrackBrowser(pid_t pid, const std::string& profile) {
  static std::once_flag registered;
  std::call_once(registered, [] { atexit(EndLiveBrowsers); });
  std::lock_guard<std::mutex> g(Live().lock);
  Live().profiles[pid] = profile;
}
// False when the exit clean-up has taken the browser over.
bool UntrackBrowser(pid_t pid) {
  std::lock_guard<std::mutex> g(Live().lock);
  return Live().profiles.erase(pid) == 1;
}

// One browser process with its pipe, reader thread and profile. Commands are written on the
// calling thread; answers and events are read on the reader thread, which only parses and posts
// them. Callbacks and sinks run on the owner thread, the one that called Launch. The object has to
// die there too, because the destructor joins the reader thread.
class Browser : public std::enable_shared_from_this<Browser> {
 public:
  static std::shared_ptr<Browser> Launch(const std::string& exe, const std::string& userDataFolder, HRESULT* hr);
  ~Browser();

  // Sends one command; the reply runs as a task on the owner thread.
  void Send(const std::string& method, const std::string& params, const std::string& session, Reply reply);
  // Routes the events of one session to the sink; a second call for the same session replaces the
  // first. There is no lock, so both this and RemoveSink must be called on the owner thread.
  void SetSink(const std::string& session, EventSink sink) { sinks_[session] = std::move(sink); }
  void RemoveSink(const std::string& session) { sinks_.erase(session); }

 private:
  Browser() = default;
  void ReadLoop();
  void Deliver(const JsonPtr& message);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string profile_;
  // Set before the reader thread starts and not changed afterwards, so both threads read it
  // without the lock.
  HWND owner_ = nullptr;
  std::thread reader_;
  std::mutex lock_;  // guards nextId_, replies_ and writes to the pipe
  int nextId_ = 1;
  // Commands that wait for an answer, by id. An entry leaves when its answer arrives, when writing
  // the command fails, or when the pipe ends, so a callback is taken out once.
  std::map<int, Reply> replies_;
  std::map<std::string, EventSink> sinks_;  // owner thread only
  std::weak_ptr<Browser> self_;
};

// Moves a descriptor to 10 or above and marks it close-on-exec. The child gets its pipe ends by
// dup2 onto 3 and 4; were another end sitting on one of those numbers, it would be overwritten
// first. The copies on 3 and 4 do not inherit the mark, so they are the only pipe ends the browser
// keeps.
int MoveHigh(int fd) {
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return high;
}

std::shared_ptr<Browser> Browser::Launch(const std::string& exe, const std::string& userDataFolder, HRESULT* hr) {
  // A new empty profile for every browser, inside the folder asked for (a Windows path of the file
  // model), else in the temporary folder.
  std::string parent;
  // A path that cannot be resolved leaves the parent empty, which selects the temporary folder
  // instead of failing.
  if (!userDataFolder.empty()) {
    wincompat::files::Resolved r = wincompat::files::ResolveUtf16(wincompat::detail::Utf8ToUtf16(userDataFolder));
    if (r.ok) parent = r.host;
  }
  if (parent.empty()) {
    const char* t = getenv("TMPDIR");
    parent = t && *t ? t : "/tmp";
  } else {
    // Creates each missing level in turn: "/a/b" makes "/a", then "/a/b". Results are not checked,
    // since existing levels fail as well; a folder that really cannot be used shows up when
    // mkdtemp fails.
    for (size_t i = 1; i <= parent.size(); ++i)
      if (i == parent.size() || parent[i] == '/') mkdir(parent.substr(0, i).c_str(), 0700);
  }
  SweepStaleProfiles(parent);
  std::string tmpl = parent + "/" + kProfilePrefix + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp writes the chosen letters over the X characters, so it needs a writable buffer with
  // its own terminator.
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back(0);
  if (!mkdtemp(dir.data())) {
    *hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::shared_ptr<Browser> b(new Browser);
  b->self_ = b;
  // From here on the destructor removes the profile, also on the error returns below, where the
  // shared pointer goes out of scope with no process and no reader thread.
  b->profile_ = dir.data();
  int commands[2], replies[2];
  if (pipe(commands) != 0 || pipe(replies) != 0) {
    *hr = E_FAIL;
    return nullptr;
  }
  for (int* fd : {&commands[0], &commands[1], &replies[0], &replies[1]}) *fd = MoveHigh(*fd);

  std::vector<std::string> args = {exe,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + b->profile_,
                                   "--remote-debugging-pipe"};
  if (geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, commands[0], 3);
  posix_spawn_file_actions_adddup2(&fa, replies[1], 4);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* log = getenv("TEMBRIX_CHROMIUM_LOG");  // the browser's own output, for diagnosis
  posix_spawn_file_actions_addopen(&fa, 1, log && *log ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so that its helpers can be ended with it
  int rc = posix_spawn(&b->pid_, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends. If it kept the write end of the reply pipe, the reader
  // would never see the end of the stream after the browser exits.
  close(commands[0]);
  close(replies[1]);
  b->toBrowser_ = commands[1];
  b->fromBrowser_ = replies[0];
  // posix_spawn returns the error number and leaves the process id undefined. Resetting it to -1
  // keeps the destructor from waiting for or killing a process that was never started; it still
  // closes the pipes and removes the profile.
  if (rc != 0) {
    b->pid_ = -1;
    *hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Done before the launch is reported as successful, so that a host that exits early still ends
  // this browser.
  TrackBrowser(b->pid_, b->profile_);
  b->owner_ = TaskWindow();
  // The thread holds a plain pointer: a shared one would keep the browser alive for as long as the
  // thread runs, and the thread runs until the browser ends. The pointer stays valid because the
  // destructor joins the thread before the members go.
  b->reader_ = std::thread([raw = b.get()] { raw->ReadLoop(); });
  *hr = S_OK;
  return b;
}

// The order matters: ask the browser to end, wait for it, kill what is left, join the reader, then
// close the reply pipe and remove the profile. The reader stops only when the write ends of its
// pipe are closed, so joining it before the processes are gone could wait forever.
Browser::~Browser() {
  if (toBrowser_ >= 0) {
    // Closing the command pipe ends the browser; a browser that does not go is killed.
    close(toBrowser_);
    toBrowser_ = -1;
  }
  bool ownProfile = true;
  if (pid_ > 0 && !UntrackBrowser(pid_)) pid_ = -1, ownProfile = false;  // ended and removed at exit
  if (pid_ > 0) {
    int status = 0;
    bool gone = false;
    // Up to 500 polls of 10 ms give the browser about five seconds to end by itself before its
    // process group is killed. The owner thread is blocked for that time.
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) usleep(10000);
    }
    if (!gone) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    kill(-pid_, SIGKILL);  // helpers the browser left behind
  }
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, as the reader would otherwise read from a closed number or from
  // one that has been reused for another file.
  if (fromBrowser_ >= 0) close(fromBrowser_);
  if (ownProfile && !profile_.empty()) RemoveProfile(profile_);
}

// The params must already be JSON text, as they are inserted unchanged; empty means an empty
// object. An empty session addresses the browser itself, otherwise the command goes to that page.
// Returns once the command is written; success and failure both reach the caller through the
// reply, which gets a null result on failure.
void Browser::Send(const std::string& method, const std::string& params, const std::string& session, Reply reply) {
  std::string text;
  bool sent = false;
  {
    // Held for the whole write, so that the bytes of two commands cannot mix and the reader cannot
    // look up an id before the entry is in place.
    std::lock_guard<std::mutex> g(lock_);
    int id = nextId_++;
    text = "{\"id\":" + std::to_string(id) + ",\"method\":" + Quote(method) + ",\"params\":" +
           (params.empty() ? "{}" : params) + (session.empty() ? "" : ",\"sessionId\":" + Quote(session)) + "}";
    // The NUL ends the message on the pipe. Quote escapes NUL characters within strings, so none
    // appears earlier.
    text.push_back('\0');
    if (toBrowser_ >= 0) {
      // Stored as a copy, since the failure path at the end still needs the original.
      replies_[id] = reply;
      // A browser that went away must not raise SIGPIPE in the host: block it for the write and
      // take a pending one back.
      sigset_t pipeSet, old;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
      size_t done = 0;
      // A pipe may accept only part of a long command, such as a large page, so the rest is
      // written in further rounds. An interrupted write is repeated; any other failure ends the
      // loop with the command incomplete.
      while (done < text.size()) {
        ssize_t n = write(toBrowser_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
      }
      sent = done == text.size();
      if (!sent) {
        struct timespec zero = {0, 0};
        // Takes back a SIGPIPE raised by the failed write while it is still blocked; restoring the
        // old mask would otherwise deliver it. The zero timeout returns at once when none is
        // pending.
        sigtimedwait(&pipeSet, nullptr, &zero);
        replies_.erase(id);
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  }
  // The failure is posted, not called directly, so a reply never runs inside Send and callers can
  // finish their own work first.
  if (!sent) PostTask(owner_, [reply] { reply(nullptr, "The browser is not running."); });
}

// Body of the reader thread. It ends when the browser's side of the pipe is closed or reading
// fails, and then fails the commands still waiting, so their callers do not wait forever.
void Browser::ReadLoop() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fromBrowser_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, (size_t)n);
    size_t start = 0, end;
    // One read can hold several messages or a part of one. Each complete text up to its NUL is
    // parsed, and the unfinished rest stays in pending for the next read. Text that does not parse
    // is skipped and the stream goes on behind its NUL.
    while ((end = pending.find('\0', start)) != std::string::npos) {
      auto message = std::make_shared<Json>();
      message->Parse(pending.data() + start, end - start);
      if (!message->HasParseError()) Deliver(message);
      start = end + 1;
    }
    pending.erase(0, start);
  }
  if (Live().exiting) return;  // the host is ending: nothing is delivered any more
  // The browser is gone: every command still waiting fails.
  std::map<int, Reply> orphans;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The callbacks are taken out under the lock but posted after it is released, so the lock is
    // not held while messages are queued.
    orphans.swap(replies_);
  }
  for (auto& o : orphans) PostTask(owner_, [reply = std::move(o.second)] { reply(nullptr, "The browser exited."); });
  orphans.clear();
}

// Runs on the reader thread. A message with an integer id answers a command, one with a method
// name is an event, and anything else is dropped. The posted task shares the parsed message, so
// the values passed to replies and sinks stay valid only for the length of the call; what is
// needed later must be copied.
void Browser::Deliver(const JsonPtr& message) {
  const rapidjson::Value* id = Member(*message, "id");
  if (id && id->IsInt()) {
    Reply reply;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = replies_.find(id->GetInt());
      if (it == replies_.end()) return;
      reply = std::move(it->second);
      replies_.erase(it);
    }
    // The reply moves into the task: the last reference to this browser may go with it, and that
    // must happen on the owner thread, never here.
    PostTask(owner_, [reply = std::move(reply), message] {
      const rapidjson::Value* error = Member(*message, "error");
      if (error) {
        std::string text = StringMember(*error, "message");
        reply(nullptr, text.empty() ? "error" : text);
      } else {
        const rapidjson::Value* result = Member(*message, "result");
        // A success without a result member still passes a non-null object, because replies take a
        // null result as failure.
        static const rapidjson::Value empty(rapidjson::kObjectType);
        reply(result ? result : &empty, std::string());
      }
    });
    return;
  }
  std::string method = StringMember(*message, "method");
  if (method.empty()) return;
  // Queued events do not keep the browser alive; those that are dispatched after its end do
  // nothing.
  std::weak_ptr<Browser> weak = self_;
  PostTask(owner_, [weak, message, method] {
    auto self = weak.lock();
    if (!self) return;
    // Events of the browser itself carry no session and look up the empty name. Views register
    // only under non-empty sessions, so such events are dropped.
    auto sink = self->sinks_.find(StringMember(*message, "sessionId"));
    const rapidjson::Value* params = Member(*message, "params");
    if (sink != self->sinks_.end() && params) {
      EventSink copy = sink->second;  // the sink may remove itself
      copy(method, *params);
    }
  });
}

// --- COM objects --------------------------------------------------------------------------------

using wincompat::ComObject;

// Attach takes the pointer over without AddRef, so the smart pointer owns the reference the object
// came with. Assigning the raw pointer instead would add a second one that nobody releases.
template <typename T>
Microsoft::WRL::ComPtr<T> Adopt(T* p) {
  Microsoft::WRL::ComPtr<T> c;
  c.Attach(p);
  return c;
}

// Tells a handler how one navigation ended. The error status reads as unknown whatever the
// outcome, so only get_IsSuccess separates success from failure.
class NavigationArgs : public ComObject<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationArgs(bool ok, UINT64 id) : ok_(ok), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override { return v ? (*v = ok_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* v) override {
    return v ? (*v = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, S_OK) : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return v ? (*v = id_, S_OK) : E_POINTER; }

 private:
  bool ok_;
  UINT64 id_;
};

// One message from the page. Getters return a new copy on each call, which the caller frees. The
// text is kept in UTF-16 apart from the JSON so that lone surrogates survive, and it is handed out
// only if the page posted a string; for an object the getter gives null and E_INVALIDARG.
class MessageArgs : public ComObject<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string json, bool isString, std::u16string text)
      : source_(std::move(source)), json_(std::move(json)), isString_(isString), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return Out(v, source_); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override { return Out(v, json_); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    if (!v) return E_POINTER;
    if (!isString_) {
      *v = nullptr;
      return E_INVALIDARG;
    }
    *v = TaskMemText(text_);
    return *v ? S_OK : E_OUTOFMEMORY;
  }

 private:
  static HRESULT Out(LPWSTR* v, const std::string& s) {
    if (!v) return E_POINTER;
    *v = TaskMemText(s);
    return *v ? S_OK : E_OUTOFMEMORY;
  }
  std::string source_, json_;
  bool isString_;
  std::u16string text_;
};

// Keeps the flags so that the host can read back what it set. WebView hands this object out but
// does not consult the values.
class Settings : public ComObject<ICoreWebView2Settings> {
 public:
#define WINC_SETTING(name, initial)                                                             \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override { return v ? (*v = name##_, S_OK) : E_POINTER; } \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {                                        \
    name##_ = v;                                                                                 \
    return S_OK;                                                                                 \
  }                                                                                              \
  BOOL name##_ = initial;
  WINC_SETTING(IsScriptEnabled, TRUE)
  WINC_SETTING(IsWebMessageEnabled, TRUE)
  WINC_SETTING(AreDefaultScriptDialogsEnabled, TRUE)
  WINC_SETTING(IsStatusBarEnabled, TRUE)
  WINC_SETTING(AreDevToolsEnabled, TRUE)
  WINC_SETTING(AreDefaultContextMenusEnabled, TRUE)
  WINC_SETTING(AreHostObjectsAllowed, TRUE)
  WINC_SETTING(IsZoomControlEnabled, TRUE)
  WINC_SETTING(IsBuiltInErrorPageEnabled, TRUE)
#undef WINC_SETTING
};

// Fills in events that are never raised. The token is set to 0, which Add never gives out since
// its tokens start at 1.
#define WINC_UNUSED_EVENT(name)                                                                             \
  HRESULT STDMETHODCALLTYPE add_##name(IUnknown*, EventRegistrationToken* t) override {                    \
    if (t) t->value = 0;                                                                                    \
    return E_NOTIMPL;                                                                                       \
  }                                                                                                         \
  HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override { return E_NOTIMPL; }

// One page of the browser, used on the owner thread only. Methods check their arguments, send a
// command and return at once; the outcome comes later through a handler. The target id names the
// page when it is closed and also serves as the id of its top frame.
class WebView : public ComObject<ICoreWebView2> {
 public:
  WebView(std::shared_ptr<Browser> browser, std::string target, std::string session)
      : browser_(std::move(browser)), target_(std::move(target)), session_(std::move(session)),
        settings_(Adopt(new Settings)) {
    // The sink holds a plain pointer to this view, so that the browser does not keep it alive.
    // Close removes the sink, and the destructor calls Close, so no event can reach a view that is
    // gone.
    browser_->SetSink(session_, [this](const std::string& m, const rapidjson::Value& p) { OnEvent(m, p); });
  }
  ~WebView() override { Close(); }

  // Can be called repeatedly; only the first call acts. The sink goes first, so no further events
  // arrive, and clearing the handlers breaks reference cycles with handlers that hold this view.
  // Commands already sent still get their replies, but a navigation that completes now finds no
  // handler to tell.
  void Close() {
    if (closed_) return;
    closed_ = true;
    browser_->RemoveSink(session_);
    // Sent without a session, as pages are closed by the browser and not by themselves. The result
    // is ignored: nobody is left to act on it.
    browser_->Send("Target.closeTarget", "{\"targetId\":" + Quote(target_) + "}", "", [](auto, auto&) {});
    navigationHandlers_.clear();
    messageHandlers_.clear();
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** v) override {
    if (!v) return E_POINTER;
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    *v = settings_.Get();
    settings_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
    if (!v) return E_POINTER;
    // Until the browser has reported a document for the top frame, the page counts as blank.
    auto f = frames_.find(target_);
    *v = TaskMemText(f == frames_.end() ? "about:blank" : f->second.url);
    return *v ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override { return E_NOTIMPL; }  // pages come from the layer only
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!html) return E_INVALIDARG;
    std::string text = U8(html);
    // The limit applies to the UTF-8 form and includes exactly 2,097,152 bytes. A page of 700,000
    // characters of three bytes each has 2,100,000 bytes and is refused.
    if (text.size() > kMaxNavigateToStringBytes) return E_INVALIDARG;
    UINT64 id = ++navigations_;
    // The reference in the callback keeps the view alive until the answer comes, even if the host
    // releases it meanwhile.
    Microsoft::WRL::ComPtr<WebView> self(this);
    browser_->Send("Page.setDocumentContent",
                   "{\"frameId\":" + Quote(target_) + ",\"html\":" + Quote(text) + "}", session_,
                   [self, id](const rapidjson::Value* result, const std::string&) {
                     self->RaiseNavigationCompleted(result != nullptr, id);
                   });
    return S_OK;
  }
  WINC_UNUSED_EVENT(NavigationStarting)
  WINC_UNUSED_EVENT(ContentLoading)
  WINC_UNUSED_EVENT(SourceChanged)
  WINC_UNUSED_EVENT(HistoryChanged)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return Add(navigationHandlers_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) override {
    navigationHandlers_.erase(t.value);
    return S_OK;
  }
  WINC_UNUSED_EVENT(FrameNavigationStarting)
  WINC_UNUSED_EVENT(FrameNavigationCompleted)
  WINC_UNUSED_EVENT(ScriptDialogOpening)
  WINC_UNUSED_EVENT(PermissionRequested)
  WINC_UNUSED_EVENT(ProcessFailed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!js) return E_INVALIDARG;
    // The smart pointer holds the handler until the reply has run. It may be null, in which case
    // the script is still added and no one is told.
    Microsoft::WRL::ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> handler(h);
    browser_->Send("Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + Quote(U8(js)) + "}", session_,
                   [handler](const rapidjson::Value* result, const std::string&) {
                     if (!handler) return;
                     std::u16string id = wincompat::detail::Utf8ToUtf16(result ? StringMember(*result, "identifier") : "");
                     // The id text lives only during this call, so a handler that wants to remove
                     // the script later has to copy it.
                     handler->Invoke(result ? S_OK : E_FAIL, result ? (LPCWSTR)id.c_str() : nullptr);
                   });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // Success here means only that the command was passed on; an unknown id is not reported to the
    // caller.
    browser_->Send("Page.removeScriptToEvaluateOnNewDocument", "{\"identifier\":" + Quote(U8(id)) + "}", session_,
                   [](auto, auto&) {});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!js) return E_INVALIDARG;
    // The script runs as global code; its value comes back as JSON, "null" when it has none that
    // JSON can carry or when it throws.
    std::string expression = "(function(){var v=(0,eval)(" + Quote(U8(js)) +
                             ");var j=JSON.stringify(v);return j===undefined?'null':j;})()";
    Microsoft::WRL::ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> handler(h);
    // The script is quoted twice, as a JavaScript string for eval and again inside the JSON
    // command. For 1+1 the page returns the string "2" and the handler gets 2; for a script that
    // yields the string a, the handler gets "a" with its quotes.
    browser_->Send("Runtime.evaluate", "{\"expression\":" + Quote(expression) + ",\"returnByValue\":true}", session_,
                   [handler](const rapidjson::Value* result, const std::string&) {
                     if (!handler) return;
                     if (!result) {
                       handler->Invoke(E_FAIL, nullptr);
                       return;
                     }
                     std::string json = "null";
                     const rapidjson::Value* r = Member(*result, "result");
                     // A script that throws is still an answered command, so the handler gets S_OK
                     // with null as JSON. E_FAIL is left for commands that the browser refused or
                     // could not receive.
                     if (!Member(*result, "exceptionDetails") && r) {
                       const rapidjson::Value* v = Member(*r, "value");
                       if (v && v->IsString()) json.assign(v->GetString(), v->GetStringLength());
                     }
                     std::u16string w = wincompat::detail::Utf8ToUtf16(json);
                     handler->Invoke(S_OK, (LPCWSTR)w.c_str());
                   });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return Add(messageHandlers_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    messageHandlers_.erase(t.value);
    return S_OK;
  }

 private:
  struct Frame {
    std::string url;
    bool top = true;
  };

  // Tokens come from one counter for both kinds of events, so no token is given twice in a view.
  // Adding the same handler twice gives two tokens and two calls. The map is ordered by token, so
  // handlers run in the order in which they were added.
  template <typename H>
  HRESULT Add(std::map<INT64, Microsoft::WRL::ComPtr<H>>& handlers, H* h, EventRegistrationToken* t) {
    if (!h || !t) return E_POINTER;
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    t->value = ++nextToken_;
    handlers[t->value] = h;
    return S_OK;
  }

  void RaiseNavigationCompleted(bool ok, UINT64 id) {
    auto args = Adopt(new NavigationArgs(ok, id));
    auto handlers = navigationHandlers_;  // a handler may remove itself
    // A handler may release the host's last reference to this view; this one keeps it valid until
    // the loop is done.
    Microsoft::WRL::ComPtr<WebView> keep(this);
    for (auto& h : handlers) h.second->Invoke(this, args.Get());
  }

  // Follows documents and script contexts to find where a message came from: the binding call
  // names a context, contexts_ gives its frame, and frames_ gives that frame's address and whether
  // it is the top one. A message whose context is unknown is dropped, because its sender cannot be
  // told.
  void OnEvent(const std::string& method, const rapidjson::Value& p) {
    if (method == "Page.frameNavigated") {
      const rapidjson::Value* f = Member(p, "frame");
      // A frame without a parent is the top one. A later navigation of the same frame replaces its
      // entry, so the source of a message follows the current document.
      if (f) frames_[StringMember(*f, "id")] = Frame{StringMember(*f, "url"), !Member(*f, "parentId")};
    } else if (method == "Runtime.executionContextCreated") {
      const rapidjson::Value* c = Member(p, "context");
      const rapidjson::Value* id = c ? Member(*c, "id") : nullptr;
      const rapidjson::Value* aux = c ? Member(*c, "auxData") : nullptr;
      if (id && id->IsInt() && aux) contexts_[id->GetInt()] = StringMember(*aux, "frameId");
    } else if (method == "Runtime.executionContextDestroyed") {
      const rapidjson::Value* id = Member(p, "executionContextId");
      if (id && id->IsInt()) contexts_.erase(id->GetInt());
    } else if (method == "Runtime.bindingCalled" && StringMember(p, "name") == kBindingName) {
      const rapidjson::Value* ctx = Member(p, "executionContextId");
      auto c = ctx && ctx->IsInt() ? contexts_.find(ctx->GetInt()) : contexts_.end();
      if (c == contexts_.end()) return;
      auto f = frames_.find(c->second);
      // The first document may post before any navigation was reported for its frame. Comparing
      // with the target id still recognises the top frame then, and its source reads as
      // about:blank.
      bool top = c->second == target_;
      if (f != frames_.end()) top = f->second.top;
      if (!top) return;
      std::string source = f == frames_.end() ? "about:blank" : f->second.url;
      Json payload;
      std::string raw = StringMember(p, "payload");
      payload.Parse(raw.c_str());
      // The payload is text from the page. Anything but a JSON object is dropped, and missing
      // members read as empty or false.
      if (payload.HasParseError() || !payload.IsObject()) return;
      const rapidjson::Value* isString = Member(payload, "isString");
      auto args = Adopt(new MessageArgs(source, StringMember(payload, "json"), isString && isString->IsTrue(),
                                        PageString(StringMember(payload, "text"), StringMember(payload, "units"))));
      auto handlers = messageHandlers_;
      Microsoft::WRL::ComPtr<WebView> keep(this);
      for (auto& h : handlers) h.second->Invoke(this, args.Get());
    }
  }

  std::shared_ptr<Browser> browser_;
  std::string target_, session_;
  Microsoft::WRL::ComPtr<Settings> settings_;
  bool closed_ = false;
  // Raised before use, so the first token is 1.
  INT64 nextToken_ = 0;
  UINT64 navigations_ = 0;
  std::map<INT64, Microsoft::WRL::ComPtr<ICoreWebView2NavigationCompletedEventHandler>> navigationHandlers_;
  std::map<INT64, Microsoft::WRL::ComPtr<ICoreWebView2WebMessageReceivedEventHandler>> messageHandlers_;
  std::map<std::string, Frame> frames_;
  // Frame id of each live script context, by context id. Entries go when the browser reports the
  // context destroyed.
  std::map<int, std::string> contexts_;
};

// Ties a view to its parent window. Bounds, zoom, visibility and parent are only remembered.
// Closing or releasing the controller closes the page, even when the host still holds the view;
// the view's methods that need the page then return ERROR_INVALID_STATE.
class Controller : public ComObject<ICoreWebView2Controller> {
 public:
  Controller(Microsoft::WRL::ComPtr<WebView> webview, HWND parent) : webview_(std::move(webview)), parent_(parent) {}
  ~Controller() override { Close(); }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override { return v ? (*v = visible_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* v) override { return v ? (*v = bounds_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT v) override {
    bounds_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* v) override { return v ? (*v = zoom_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double v) override {
    zoom_ = v;
    return S_OK;
  }
  WINC_UNUSED_EVENT(ZoomFactorChanged)
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT b, double z) override {
    bounds_ = b;
    zoom_ = z;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  WINC_UNUSED_EVENT(MoveFocusRequested)
  WINC_UNUSED_EVENT(GotFocus)
  WINC_UNUSED_EVENT(LostFocus)
  WINC_UNUSED_EVENT(AcceleratorKeyPressed)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override { return v ? (*v = parent_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND v) override {
    parent_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (webview_) {
      // Close has to come before Reset: dropping the reference alone would leave the page open for
      // as long as someone else holds the view.
      webview_->Close();
      webview_.Reset();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    if (!v) return E_POINTER;
    if (!webview_) {
      *v = nullptr;
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    *v = webview_.Get();
    webview_->AddRef();
    return S_OK;
  }

 private:
  Microsoft::WRL::ComPtr<WebView> webview_;
  HWND parent_;
  BOOL visible_ = TRUE;
  RECT bounds_{};
  double zoom_ = 1.0;
};

class Environment : public ComObject<ICoreWebView2Environment> {
 public:
  explicit Environment(std::shared_ptr<Browser> browser, std::string version)
      : browser_(std::move(browser)), version_(std::move(version)) {}

  // Runs as a chain of replies on the owner thread: create a blank page, attach to it, prepare the
  // session, then hand over the controller. Each step captures the browser and the handler, so
  // both live through the chain even if the environment is released. After S_OK the handler is
  // called once, with E_FAIL if one of the awaited steps fails.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    if (!h) return E_POINTER;
    // Refuses a parent that is no existing window, null included, before anything is sent.
    if (!IsWindow(parent)) return E_INVALIDARG;
    Microsoft::WRL::ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler(h);
    std::shared_ptr<Browser> browser = browser_;
    auto fail = [handler] { handler->Invoke(E_FAIL, nullptr); };
    browser->Send(
        "Target.createTarget", "{\"url\":\"about:blank\"}", "",
        [browser, handler, parent, fail](const rapidjson::Value* r, const std::string&) {
          std::string target = r ? StringMember(*r, "targetId") : "";
          if (target.empty()) return fail();
          browser->Send(
              "Target.attachToTarget", "{\"targetId\":" + Quote(target) + ",\"flatten\":true}", "",
              [browser, handler, parent, fail, target](const rapidjson::Value* r, const std::string&) {
                std::string session = r ? StringMember(*r, "sessionId") : "";
                if (session.empty()) return fail();
                // The view listens from the start, so that it sees the first document's contexts.
                auto view = Adopt(new WebView(browser, target, session));
                // These make the browser report the frame and context events that OnEvent relies
                // on. Their replies are not awaited; the controller depends only on the evaluate
                // command that is sent last.
                for (const char* m : {"Page.enable", "Runtime.enable"}) browser->Send(m, "", session, [](auto, auto&) {});
                browser->Send("Runtime.addBinding", std::string("{\"name\":\"") + kBindingName + "\"}", session,
                              [](auto, auto&) {});
                browser->Send("Page.addScriptToEvaluateOnNewDocument",
                              "{\"source\":" + Quote(kBridgeScript) + "}", session, [](auto, auto&) {});
                // The blank page already exists, so the script registered for new documents does
                // not cover it. The callback also holds the only lasting reference to the view
                // until the controller takes it over.
                browser->Send("Runtime.evaluate", "{\"expression\":" + Quote(kBridgeScript) + "}", session,
                              [handler, view, parent](const rapidjson::Value* r, const std::string&) {
                                if (!r) {
                                  // Closes the page so that it does not stay open in the browser
                                  // without a controller.
                                  view->Close();
                                  handler->Invoke(E_FAIL, nullptr);
                                  return;
                                }
                                auto controller = Adopt(new Controller(view, parent));
                                handler->Invoke(S_OK, controller.Get());
                              });
              });
        });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IUnknown*, int, LPCWSTR, LPCWSTR, IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
    if (!v) return E_POINTER;
    *v = TaskMemText(version_);
    return *v ? S_OK : E_OUTOFMEMORY;
  }
  WINC_UNUSED_EVENT(NewBrowserVersionAvailable)

 private:
  std::shared_ptr<Browser> browser_;
  std::string version_;
};

bool Executable(const std::string& p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

}  // namespace

namespace wincompat::testing {

void SetWebView2EnvironmentFactory(WebView2EnvironmentFactory factory) { Factory() = std::move(factory); }

// A path in the setting is final: if it cannot be executed the result is empty and PATH is not
// searched. An empty result means that no browser is available.
std::string WebView2BrowserExecutable() {
  const char* setting = getenv("TEMBRIX_CHROMIUM");
  if (setting && *setting) return Executable(setting) ? setting : "";
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The name outranks the folder: with PATH "/a:/b", chromium in /b is chosen over google-chrome
  // in /a.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      // Empty entries, as in "/a::/b" or a trailing colon, are skipped and do not stand for the
      // current folder.
      if (end > start && Executable(candidate)) return candidate;
      start = end + 1;
    }
  }
  return "";
}

}  // namespace wincompat::testing

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  WINC_FAULT_HR("CreateCoreWebView2EnvironmentWithOptions");
  // An installed factory replaces everything below, including the check of the handler, and gets
  // the arguments unchanged.
  if (Factory()) return Factory()(browserExecutableFolder, userDataFolder, environmentOptions, environmentCreatedHandler);
  if (!environmentCreatedHandler) return E_POINTER;
  std::string exe = wincompat::testing::WebView2BrowserExecutable();
  if (exe.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);  // no runtime installed
  HRESULT hr = S_OK;
  std::shared_ptr<Browser> browser = Browser::Launch(exe, U8(userDataFolder), &hr);
  // Launch problems are returned directly and the handler is not called. From here on the outcome
  // goes to the handler, on this thread, once it dispatches messages.
  if (!browser) return hr;
  Microsoft::WRL::ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(environmentCreatedHandler);
  // The version request also proves that the browser works: if the program starts but exits, the
  // reader fails this command and the handler gets E_FAIL. The callback holds the browser, and the
  // browser holds the callback, until the answer or that failure takes it out; then the
  // environment becomes the owner, or the browser ends.
  browser->Send("Browser.getVersion", "", "", [browser, handler](const rapidjson::Value* r, const std::string&) {
    if (!r) {
      handler->Invoke(E_FAIL, nullptr);
      return;
    }
    auto env = Adopt(new Environment(browser, StringMember(*r, "product")));
    handler->Invoke(S_OK, env.Get());
  });
  return S_OK;
}
