// kelvane.gui.dev_bundle: a developer's aid for macOS. It writes a minimal
// application bundle into the checkout, whose executable is a shell script
// that starts the development GUI entry through the project run tool, and
// opens that bundle with the macOS `open` command.
//
// The run tool is uv: `uv run --locked --extra gui` runs a program inside the
// project's locked environment, fails instead of updating uv.lock, and adds the
// optional dependency group "gui". Every word of the tool lives in kRunTool
// below and nowhere else.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <string_view>
#include <vector>

#include "python/module_attr.hpp"
#include "python/paths.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;

namespace {

constexpr const char* kBundleExecutable = "launcher";
constexpr const char* kInsideBundleEnv = "KELVANE_INSIDE_BUNDLE";
constexpr const char* kDemoModule = "kelvane.gui.demo";

// The project run tool, as the start script calls it.
struct RunTool {
  const char* command;        // looked up on PATH
  const char* run;            // runs a program inside the project's environment
  const char* locked;         // fail rather than update the lock file
  const char* gui_extra;      // adds the optional dependency group "gui"
  const char* interpreter;    // the host runtime's interpreter command
  const char* module_switch;  // runs a module given by its dotted name
};
constexpr RunTool kRunTool{"uv", "run", "--locked", "--extra gui", "python", "-m"};

bool is_safe_shell_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
}

// POSIX shell quoting: safe texts stay as they are, anything else goes in
// single quotes, with each inner single quote closed, written in double
// quotes and reopened.
std::string shell_quote(const std::string& text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (unsigned char c : text) safe = safe && is_safe_shell_char(c);
  if (safe) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string bundle_identifier(const py::str& name) {
  std::string folded = kp::call_method(name, "casefold").cast<std::string>();
  std::string out;
  bool in_run = false;
  for (unsigned char c : folded) {
    // Bytes of non-ASCII characters are never a-z or 0-9, so a multi-byte
    // character falls into a run like any other foreign character.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "com.app";
  std::size_t last = out.find_last_not_of('-');
  return "com." + out.substr(first, last - first + 1);
}

std::string start_script(const std::string& root, const std::string& run_tool) {
  std::string script = "#!/bin/sh\n";
  script += "cd " + shell_quote(root) + "\n";
  script += std::string("export ") + kInsideBundleEnv + "=1\n";
  script += "exec " + shell_quote(run_tool) + " " + kRunTool.run + " " + kRunTool.locked + " " +
            kRunTool.gui_extra + " " + kRunTool.interpreter + " " + kRunTool.module_switch + " " +
            kDemoModule + " --foreground \"$@\"\n";
  return script;
}

kp::Ref join(py::handle folder, const std::string& name) { return kp::join_path(folder, py::str(name)); }

kp::Ref build_development_bundle(py::handle project_root, py::handle destination,
                                 const std::string& run_tool_executable) {
  kp::Ref os = kp::import_module("os");
  std::string root = kp::str_of(kp::call_method(kp::to_path(project_root), "resolve")).cast<std::string>();

  kp::Ref contents = join(kp::to_path(destination), "Contents");
  kp::Ref macos = join(contents, "MacOS");
  kp::call_method(macos, "mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);

  kp::Ref app_name = kp::setting("APP_NAME");
  py::dict plist;
  plist["CFBundleDisplayName"] = app_name;
  plist["CFBundleExecutable"] = kBundleExecutable;
  plist["CFBundleIdentifier"] = bundle_identifier(kp::str_of(app_name));
  plist["CFBundleInfoDictionaryVersion"] = "6.0";
  plist["CFBundleName"] = app_name;
  plist["CFBundlePackageType"] = "APPL";
  plist["CFBundleShortVersionString"] = kp::setting("APP_VERSION");
  plist["NSHighResolutionCapable"] = true;
  kp::Ref plistlib = kp::import_module("plistlib");
  kp::Ref data = kp::call_method(plistlib, "dumps", plist, py::arg("fmt") = kp::get_attr(plistlib, "FMT_XML"),
                                 py::arg("sort_keys") = true);
  kp::call_method(join(contents, "Info.plist"), "write_bytes", data);

  kp::Ref script = join(macos, kBundleExecutable);
  kp::call_method(script, "write_bytes", py::bytes(start_script(root, run_tool_executable)));
  kp::Ref st_mode = kp::get_attr(kp::call_method(script, "stat"), "st_mode");
  int mode = kp::call_method(kp::import_module("stat"), "S_IMODE", st_mode).cast<int>();
  kp::call_method(os, "chmod", script, mode | 0100);
  return kp::Ref::borrow(destination);
}

int launch_development_bundle(const std::vector<std::string>& original_args) {
  kp::Callable which = kp::get_attr(kp::import_module("shutil"), "which");
  kp::Ref self = kp::import_module("kelvane.gui.dev_bundle");
  kp::Ref parents = kp::get_attr(kp::call_method(kp::to_path(kp::get_attr(self, "__file__")), "resolve"), "parents");
  kp::Ref root = kp::get_item(parents, py::int_(3));

  kp::Ref tool = which(kRunTool.command);
  if (tool.is_none())
    throw std::runtime_error(std::string("The run tool executable \"") + kRunTool.command +
                             "\" is unavailable: it was not found on PATH.");
  // Other systems have commands named "open" that do something else entirely
  // (on Debian it starts a program on a new virtual console).
  if (kp::get_attr(kp::import_module("sys"), "platform").cast<std::string>() != "darwin")
    throw std::runtime_error("The macOS open command is unavailable on this system.");
  kp::Ref open_cmd = which("open");
  if (open_cmd.is_none()) throw std::runtime_error("The macOS open command is unavailable: it was not found on PATH.");

  std::string bundle_name = kp::str_of(kp::setting("APP_NAME")).cast<std::string>() + ".app";
  kp::Ref destination = join(join(root, "build"), bundle_name);
  build_development_bundle(root, destination, kp::str_of(tool).cast<std::string>());

  py::list argv;
  argv.append(open_cmd);
  argv.append("-n");
  argv.append(kp::str_of(destination));
  argv.append("--args");
  for (const auto& arg : original_args) argv.append(arg);
  // check=True: a non-zero exit status raises CalledProcessError, which
  // carries the status.
  kp::call_method(kp::import_module("subprocess"), "run", argv, py::arg("check") = true);
  return 0;
}

}  // namespace

PYBIND11_MODULE(dev_bundle, m) {
  m.doc() = "Builds and opens a macOS development bundle that starts the development GUI entry.";
  m.attr("BUNDLE_EXECUTABLE") = kBundleExecutable;
  m.attr("INSIDE_BUNDLE_ENV") = kInsideBundleEnv;
  m.def("bundle_identifier", &bundle_identifier, py::arg("name"),
        "The bundle identifier for a product name: \"com.\" and the case-folded name.");
  m.def("build_development_bundle", &build_development_bundle, py::kw_only(), py::arg("project_root"),
        py::arg("destination"), py::arg("run_tool_executable"),
        "Writes the bundle into `destination` and returns it.");
  m.def("launch_development_bundle", &launch_development_bundle, py::arg("original_args"),
        "Builds the bundle in the checkout and opens it with `open`; returns 0.");
  m.def("_shell_quote", &shell_quote, py::arg("text"));
}
