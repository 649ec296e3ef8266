// The crash report record and its JSON, the crash hash, device info and the metrics header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CrashReportEvent.h"
#include "DeviceInfo.h"
#include "Modules/JSONSerialize/Public/JSONRapidjson.h"
#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"

namespace {

// Takes the size along with the pointer, so a zero byte inside the text would not shorten it.
std::string S(const EngineString& s) { return std::string(s.c_str(), s.size()); }

// Reads the text over a freshly built record. Keys that are missing from the text keep their
// defaults, including the newly generated client_report_id.
CrashReportEvent FromTemplate(const char* text) {
  CrashReportEvent report;
  JSONTransferReader reader(text);
  report.Transfer(reader);
  return report;
}

// The order is part of the expectation: the list is compared as a sequence with the keys of the
// written record, so a new field has to be added here at the position where it is written.
const char* const kReportKeys[] = {
    "app_build", "install_mode", "install_store", "name", "version", "build_guid", "build_tags", "client_report_id",
    "client_ts", "userid", "debug_device", "cpu", "cpu_count", "cpu_freq", "device_info_flags",
    "rooted_or_jailbroken", "device_model", "device_ram", "screen_size", "screen_dpi", "refresh_rate", "sensor_flags",
    "system_language", "device_type", "device_vram", "enabled_vr_devices", "gpu_api", "gpu_caps",
    "gpu_copy_texture_support", "gpu_device_id", "gpu_vendor_id", "gpu_driver", "gpu_max_cubemap_size",
    "gpu_max_texture_size", "gfx", "gpu_render_texture_support", "gpu_shader_caps",
    "gpu_supported_render_target_count", "gpu_texture_format_support", "gpu_vendor", "gpu_version",
    "orrery_session_id", "installation_id", "is_editor", "is_fullscreen", "is_wsar_remote", "is_ar_app",
    "localprojectid", "os_family", "os", "platform", "platformid", "appid", "screen_orientation",
    "scripting_backend", "sessionid", "sdk_ver", "sdk_ver_full", "vr_device_name", "vr_device_model", "counter",
    "has_managed_exception", "managed_exception", "has_native_crash", "native_crash", "has_android_anr_record",
    "android_anr_record", "log_messages", "user_metadata"};

TEST(ReportRecord, DefaultTextExactly) {
  CrashReportEvent report;
  EXPECT_EQ(report.client_report_id.size(), 32u);
  // Two records built one after the other must not share an id. The id is then replaced by a fixed
  // one, since a generated value could not appear in the exact text below.
  EXPECT_NE(S(report.client_report_id), S(CrashReportEvent().client_report_id));
  report.client_report_id = "0123456789abcdef0123456789abcdef";
  // The three optional sub-records are absent as keys because their has_ flags are false; they are
  // not written as null. The counter is the one number that does not start at 0.
  EXPECT_EQ(S(report.ToJSONString()),
            "{\"app_build\":\"\",\"install_mode\":\"\",\"install_store\":\"\",\"name\":\"\",\"version\":\"\","
            "\"build_guid\":\"\",\"build_tags\":[],\"client_report_id\":\"0123456789abcdef0123456789abcdef\","
            "\"client_ts\":0,\"userid\":\"\",\"debug_device\":false,\"cpu\":\"\",\"cpu_count\":0,\"cpu_freq\":0,"
            "\"device_info_flags\":0,\"rooted_or_jailbroken\":false,\"device_model\":\"\",\"device_ram\":0,"
            "\"screen_size\":\"\",\"screen_dpi\":0,\"refresh_rate\":0,\"sensor_flags\":0,\"system_language\":\"\","
            "\"device_type\":0,\"device_vram\":0,\"enabled_vr_devices\":[],\"gpu_api\":0,\"gpu_caps\":0,"
            "\"gpu_copy_texture_support\":0,\"gpu_device_id\":0,\"gpu_vendor_id\":0,\"gpu_driver\":\"\","
            "\"gpu_max_cubemap_size\":0,\"gpu_max_texture_size\":0,\"gfx\":\"\",\"gpu_render_texture_support\":0,"
            "\"gpu_shader_caps\":0,\"gpu_supported_render_target_count\":0,\"gpu_texture_format_support\":0,"
            "\"gpu_vendor\":\"\",\"gpu_version\":\"\",\"orrery_session_id\":\"\",\"installation_id\":\"\","
            "\"is_editor\":false,\"is_fullscreen\":false,\"is_wsar_remote\":false,\"is_ar_app\":false,"
            "\"localprojectid\":\"\",\"os_family\":0,\"os\":\"\",\"platform\":\"\",\"platformid\":0,\"appid\":\"\","
            "\"screen_orientation\":0,\"scripting_backend\":\"\",\"sessionid\":0,\"sdk_ver\":\"\","
            "\"sdk_ver_full\":\"\",\"vr_device_name\":\"\",\"vr_device_model\":\"\",\"counter\":1,"
            "\"has_managed_exception\":false,\"has_native_crash\":false,\"has_android_anr_record\":false,"
            "\"log_messages\":[],\"user_metadata\":[]}");
}

TEST(ReportRecord, AllSixtyNineKeysInOrderWithTheirSubRecords) {
  CrashReportEvent report;
  // All three flags are needed for the full list of keys. With them off, managed_exception,
  // native_crash and android_anr_record would not be written and only 66 keys would remain.
  report.has_managed_exception = report.has_native_crash = report.has_android_anr_record = true;
  Thread thread;
  thread.number = 3;
  thread.name = "Thread 7";
  thread.crashed = true;
  StackFrame frame;
  frame.image_name = "player.exe";
  frame.absolute_pc = 0x140001234ull;
  frame.includeInHash = true;
  thread.AddFrame(frame);
  report.native_crash.threads.push_back(thread);
  LogMessage line;
  line.message = "boom";
  line.timestamp = 5;
  // The two negative values show different treatment: framecount is written as unsigned, so -1
  // becomes 4294967295, while type keeps its sign and stays -2.
  line.framecount = -1;
  line.type = -2;
  report.log_messages.push_back(line);
  UserMetadata pair;
  pair.key = "k";
  pair.value = "v";
  report.user_metadata.push_back(pair);
  std::string text = S(report.ToJSONString());
  // The text is parsed by rapidjson directly and not by the record's own reader, so the key order
  // is judged independently. rapidjson keeps members in the order of the text.
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  ASSERT_TRUE(doc.IsObject()) << text;
  std::vector<std::string> keys;
  for (auto& m : doc.GetObject()) keys.push_back(m.name.GetString());
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kReportKeys), std::end(kReportKeys)));
  // absolute_pc is written in decimal: 0x140001234 is 5368709120 + 4660 = 5368713780. There is no
  // key for includeInHash although it was set above.
  EXPECT_NE(text.find("\"native_crash\":{\"signal_name\":\"\",\"signal_code\":\"\",\"signal_address\":0,"
                      "\"signal_pc\":0,\"threads\":[{\"number\":3,\"name\":\"Thread 7\",\"crashed\":true,\"frames\":"
                      "[{\"image_uuid\":\"\",\"image_name\":\"player.exe\",\"image_base_address\":0,\"pdb_name\":\"\","
                      "\"is_user_image\":false,\"absolute_pc\":5368713780,\"relative_pc\":0,\"managed\":false,"
                      "\"managed_frame_desc\":\"\"}]}]}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"managed_exception\":{\"type\":\"\",\"message\":\"\",\"stack_trace\":\"\",\"native_thread_info\":"
                      "{\"number\":0,\"name\":\"\",\"crashed\":false,\"frames\":[]}}"),
            std::string::npos);
  EXPECT_NE(text.find("\"android_anr_record\":{\"description\":\"\",\"trace\":\"\",\"timestamp\":0,\"index\":0}"),
            std::string::npos);
  EXPECT_NE(text.find("\"log_messages\":[{\"message\":\"boom\",\"ts\":5,\"frame\":4294967295,\"type\":-2}]"),
            std::string::npos);
  EXPECT_NE(text.find("\"user_metadata\":[{\"key\":\"k\",\"value\":\"v\"}]"), std::string::npos);
  // Read back, the record is the same text (the hash flag is never written).
  CrashReportEvent again = FromTemplate(text.c_str());
  EXPECT_EQ(S(again.ToJSONString()), text);
  // After reading back, the flag has its default value again. Code that hashes a stored report
  // must therefore set it on the frames first.
  EXPECT_FALSE(again.native_crash.threads[0].frames[0].includeInHash);
}

TEST(ReportRecord, ReaderRules) {
  // Missing keys keep the defaults; present ones are converted; a gated sub-record is read only
  // after its flag.
  CrashReportEvent a = FromTemplate(
      "{\"name\":\"Demo\",\"cpu_count\":\"8\",\"counter\":7,\"client_report_id\":\"from_template-1\","
      "\"has_native_crash\":false,\"native_crash\":{\"signal_name\":\"SIGSEGV\"},"
      "\"log_messages\":[{\"message\":\"a\",\"type\":3.9},{\"message\":\"b\",\"type\":\"-5\"},{\"type\":true}]}");
  EXPECT_EQ(S(a.name), "Demo");
  // The text "8" is converted to a number, so a template may give numbers as strings.
  EXPECT_EQ(a.cpu_count, 8);
  EXPECT_EQ(a.counter, 7u);
  EXPECT_EQ(S(a.client_report_id), "from_template-1");
  EXPECT_FALSE(a.has_native_crash);
  // The signal name is present in the text but its flag is false, so it is neither read nor
  // written out again.
  EXPECT_EQ(S(a.native_crash.signal_name), "");
  EXPECT_EQ(S(a.ToJSONString()).find("\"native_crash\""), std::string::npos);
  ASSERT_EQ(a.log_messages.size(), 3u);
  // A fraction is cut off and not rounded, 3.9 giving 3, and a numeric text keeps its sign. A
  // boolean is not converted to a number and leaves the default 0.
  EXPECT_EQ(a.log_messages[0].type, 3);
  EXPECT_EQ(a.log_messages[1].type, -5);
  EXPECT_EQ(a.log_messages[2].type, 0);
  EXPECT_EQ(S(a.log_messages[2].message), "");

  // null empties an array; any other kind leaves it as it was.
  CrashReportEvent b;
  // Both arrays start with one element, so clearing and leaving alone give different sizes: null
  // brings the first to 0, while the number 5 leaves the second at 1.
  b.build_tags.push_back(EngineString("x"));
  b.enabled_vr_devices.push_back(EngineString("y"));
  JSONTransferReader reader("{\"build_tags\":null,\"enabled_vr_devices\":5}");
  b.Transfer(reader);
  EXPECT_EQ(b.build_tags.size(), 0u);
  EXPECT_EQ(b.enabled_vr_devices.size(), 1u);

  // Text that is not JSON changes nothing.
  CrashReportEvent c = FromTemplate("{\"name\":");
  // The text breaks off after the key, so the record must look freshly built, with counter 1 and a
  // generated id of 32 characters.
  EXPECT_EQ(S(c.name), "");
  EXPECT_EQ(c.counter, 1u);
  EXPECT_EQ(c.client_report_id.size(), 32u);
}

TEST(ReportRecord, ThreadKeepsItsFirst2048Frames) {
  Thread thread;
  StackFrame frame;
  // Frames are numbered from 0, so the add with i = 2048 is the 2049th and the first to return
  // false. The frames already stored stay as they are, and the last one kept is number 2047.
  for (uint64_t i = 0; i < 2049; ++i) {
    frame.absolute_pc = i;
    EXPECT_EQ(thread.AddFrame(frame), i < 2048) << i;
  }
  ASSERT_EQ(thread.frames.size(), 2048u);
  EXPECT_EQ(thread.frames[2047].absolute_pc, 2047u);
  // A copy has to carry the full set of frames, because threads are copied when they are pushed
  // into a report.
  Thread copy(thread);
  EXPECT_EQ(copy.frames.size(), 2048u);
}

TEST(ReportRecord, SafeReportIds) {
  // Letters of both cases, digits, underscore and hyphen are accepted. The refused ids include the
  // empty one and those with a dot, a slash, a backslash, a space or bytes outside ASCII.
  const std::pair<const char*, bool> cases[] = {{"0123456789abcdef0123456789ABCDEF", true}, {"a_b-c", true},
                                                {"", false}, {"..\\x", false}, {"a/b", false}, {"a b", false},
                                                {"a.json", false}, {"\xC3\xA9", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSafeReportId(EngineString(c.first)), c.second) << c.first;
}

// The absolute address is computed from base and relative offset, so a test can move a module by
// changing the base alone. By default a frame is native and takes part in the hash.
StackFrame Frame(const char* uuid, const char* name, uint64_t base, uint64_t relative, const char* pdb,
                 bool inHash = true, bool managed = false) {
  StackFrame f;
  f.image_uuid = uuid;
  f.image_name = name;
  f.image_base_address = base;
  f.absolute_pc = base + relative;
  f.relative_pc = relative;
  f.pdb_name = pdb;
  f.includeInHash = inHash;
  f.managed = managed;
  return f;
}

// Each pair is one thread: the bool says whether it crashed, and the frames follow in stack order.
NativeCrash Crash(std::vector<std::pair<bool, std::vector<StackFrame>>> threads) {
  NativeCrash crash;
  for (auto& t : threads) {
    Thread thread;
    thread.crashed = t.first;
    for (auto& f : t.second) thread.AddFrame(f);
    crash.threads.push_back(thread);
  }
  return crash;
}

TEST(CrashHash, OverTheHashedNativeFramesOfCrashedThreads) {
  // The result when no frame qualifies is 64 zeros, not an empty string and not the digest of
  // empty input.
  const std::string zeros(64, '0');
  // Expected digests from sha256sum of the fed bytes.
  const std::string one = "c0e1fe9176df72add7d98fae4e4d2be840ce913f496dabca754d918a590dbe05";
  const std::string two = "6dab1c3896c0ff380de0a24904417ab085319e162715a1d3598447fc53c79eb1";
  StackFrame site = Frame("ABC", "player.exe", 0x140000000ull, 0x1234, "player.pdb");
  // This frame has no uuid and no pdb name, so the two-frame case also covers hashing with missing
  // texts.
  StackFrame libc = Frame("", "libc.so", 0x7f0000000000ull, 0x99, "");
  struct Case {
    const char* what;
    NativeCrash crash;
    std::string hash;
  };
  // A frame counts only if its thread crashed, its flag is set and it is not managed. Moving the
  // module from 0x140000000 to 0x7000 changes the absolute address but not the offset 0x1234, so
  // the hash stays the same. The texts are joined without a separator: "ABC" + "player.exe" equals
  // "AB" + "Cplayer.exe". A frame with empty texts and offset 0 still gives a digest other than
  // the zeros.
  const Case cases[] = {
      {"no threads", Crash({}), zeros},
      {"no crashed thread", Crash({{false, {site}}}), zeros},
      {"only managed or unhashed frames",
       Crash({{true, {Frame("ABC", "x", 0, 1, "p", true, true), Frame("ABC", "x", 0, 1, "p", false)}}}), zeros},
      {"one frame", Crash({{true, {site}}}), one},
      {"other threads and skipped frames change nothing",
       Crash({{false, {libc}}, {true, {Frame("", "m", 0, 5, "", true, true), site, Frame("Z", "z", 0, 9, "", false)}}}),
       one},
      {"another load address", Crash({{true, {Frame("ABC", "player.exe", 0x7000, 0x1234, "player.pdb")}}}), one},
      {"no separator between the texts", Crash({{true, {Frame("AB", "Cplayer.exe", 0, 0x1234, "player.pdb")}}}), one},
      {"two frames in order", Crash({{true, {site, libc}}}), two},
      {"empty texts still count", Crash({{true, {Frame("", "", 0, 0, "")}}}),
       "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc"},
  };
  for (const auto& c : cases) EXPECT_EQ(S(ComputeCrashHash(c.crash)), c.hash) << c.what;
}

TEST(DeviceInfoRecord, ReadsWhatIsThereAndWritesAllSixteenKeys) {
  DeviceInfo info;
  // The same record is parsed into several times in this test. Each parse changes only the keys it
  // finds, so the shader level 50 set here must survive the later calls.
  ParseDeviceInfo("{\"gpu_shader_level\":50}", info);
  EXPECT_EQ(info.gpu_shader_level, 50);
  JSONWrite writer;
  info.Transfer(writer);
  EXPECT_EQ(S(writer.ToString()),
            "{\"ovrix_editor_platform\":\"\",\"ovrix_editor_os\":\"\",\"processor_type\":\"\","
            "\"processor_manufacturer\":\"\",\"physical_memory_mb\":0,\"gpu_device_id\":0,\"gpu_device_name\":\"\","
            "\"gpu_device_type\":\"\",\"gpu_device_vendor\":\"\",\"gpu_device_version\":\"\","
            "\"gpu_driver_file_version\":\"\",\"gpu_memory_size_mb\":0,\"gpu_threading_mode\":\"\","
            "\"gpu_shader_level\":50,\"gpu_has_tiled_gpu\":false,\"graphics_caps_initialized\":false}");
  // Conversion works in both directions: the number 7 becomes the text "7", and the text "16384"
  // becomes a number.
  ParseDeviceInfo("{\"processor_type\":7,\"physical_memory_mb\":\"16384\",\"gpu_has_tiled_gpu\":true}", info);
  EXPECT_EQ(S(info.processor_type), "7");
  EXPECT_EQ(info.physical_memory_mb, 16384);
  EXPECT_TRUE(info.gpu_has_tiled_gpu);
  EXPECT_EQ(info.gpu_shader_level, 50);
  // A root that is not an object and text that is not JSON are both ignored, leaving the earlier
  // values in place.
  ParseDeviceInfo("[1]", info);
  ParseDeviceInfo("not json", info);
  EXPECT_EQ(info.physical_memory_mb, 16384);
}

TEST(MetricsHeaderRecord, Validity) {
  // A header is valid when appid, userid and machineid are all non-empty. A number such as 12 is
  // accepted because it is converted to text, and unknown keys do no harm. The row without its
  // closing brace has all three values but fails, since broken text yields nothing.
  const std::pair<const char*, bool> cases[] = {
      {"{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"m\"}", true},
      {"{\"appid\":\"a\",\"userid\":\"u\"}", false},
      {"{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"\"}", false},
      {"{\"appid\":12,\"userid\":\"u\",\"machineid\":\"m\",\"extra\":1}", true},
      {"{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"m\"", false},
      {"[\"appid\"]", false},
  };
  for (const auto& c : cases) {
    // A new header for each row is needed, because values left from a valid row could make the
    // next incomplete one pass.
    MetricsHeader header;
    ParseMetricsHeader(c.first, header);
    EXPECT_EQ(header.IsValid(), c.second) << c.first;
  }
  MetricsHeader header;
  // Here 12 and 2 become "12" and "2", and true becomes "true". The missing deviceid stays empty.
  ParseMetricsHeader("{\"appid\":12,\"platformid\":2,\"runmode\":\"batch\",\"osplatform\":true}", header);
  EXPECT_EQ(S(header.appid), "12");
  EXPECT_EQ(S(header.platformid), "2");
  EXPECT_EQ(S(header.runmode), "batch");
  EXPECT_EQ(S(header.osplatform), "true");
  EXPECT_EQ(S(header.deviceid), "");
}

}  // namespace
