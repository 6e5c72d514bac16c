// depot: stores the files clients send it and serves them back.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/console.h"
#include "config/pipeline_mode.h"
#include "config/settings.h"
#include "fetch/remote_fetch.h"
#include "handlers/download_tree.h"
#include "handlers/upload_download.h"
#include "handlers/upload_editor.h"
#include "handlers/upload_img.h"
#include "handlers/upload_json.h"
#include "handlers/upload_language.h"
#include "server/access_log.h"
#include "server/cors.h"
#include "server/http_server.h"
#include "server/recovery.h"
#include "server/router.h"
#include "storage/storage_folders.h"
#include "storage/temp_file.h"

namespace {

using namespace depot;

// The URL path the stored tree is served under.
constexpr std::string_view kDownloadRoute = "/download";

// Every storage root and link prefix a handler needs is decided here, from the settings.
void AddEndpointRoutes(Router& router, const App& settings, RemoteFetcher& fetcher) {
  const std::string root(kDownloadRoot);
  const std::string& api = settings.ApiUrl;
  auto below_root = [&](std::string_view folder) { return root + std::string(folder); };
  auto linked = [&](std::string_view folder) { return api + std::string(folder); };

  router.AddRoute("POST", "/upload_json", {UploadJson({.folder = below_root(kJsonFolder)})});
  router.AddRoute("POST", "/upload_img",
                  {UploadImg({.folder = below_root(kImageFolder), .link_prefix = linked(kImageFolder)})});
  router.AddRoute("POST", "/upload_language",
                  {UploadLanguage({.folder = below_root(kLanguageFolder), .link_prefix = linked(kLanguageFolder)})});
  router.AddRoute("POST", "/upload_img_appoint_dir", {UploadImgAppointDir({.api_url = api})});
  router.AddRoute("POST", "/download", {UploadDownload({.api_url = api, .fetcher = &fetcher})});
  // The editor's links go through the download route itself.
  const UploadEditorConfig editor{.folder = below_root(kEditorFolder),
                                  .link_prefix = api + std::string(kDownloadRoute) + std::string(kEditorFolder)};
  router.AddRoute("GET", "/upload_editor", {UploadEditor(editor), CORSMiddleware()});
  router.AddRoute("POST", "/upload_editor", {UploadEditor(editor), CORSMiddleware()});
}

}  // namespace

int main() {
  StartConsoleWriters();
  const char* mode_text = std::getenv("DEPOT_MODE");
  auto mode = ParsePipelineMode(mode_text);
  if (!mode) {
    PrintToStderr("depot mode unknown: " + std::string(mode_text) + " (available mode: debug release test)\n");
    return 2;
  }
  SetPipelineMode(*mode);
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is a write error, not a signal
  tzset();

  LoadSettingsOrExit();
  // Upload files an earlier run left behind when it was killed: nobody will ever remove them.
  const std::string temp_folder = TempDirectory();
  if (const int removed = RemoveStaleTempFiles(temp_folder); removed > 0)
    PrintDebugLine("removed " + std::to_string(removed) + " stale temporary files from " + temp_folder);

  Router router;
  router.Use(RecoveryMiddleware());
  router.Use(AccessLogMiddleware());
  router.Use(CORSMiddleware());
  router.AddStaticRoute(std::string(kDownloadRoute), DownloadTree({.root = std::string(kDownloadRoot)}));
  // The upload links say ApiUrl + "/files/...": the same tree's files folder answers them.
  router.AddStaticRoute("/files", DownloadTree({.root = std::string(kDownloadRoot) + "/files"}));
  FetchSettings fetch_settings = FetchSettings::FromEnvironment();
  fetch_settings.allow_private = AppConfig().FetchAllowPrivate;
  // Never destroyed: fetches may still be running while the process exits. Held by a static so
  // that it stays reachable to the end (leak checkers count it as live, not lost).
  static RemoteFetcher* const fetcher_for_the_process = new RemoteFetcher(std::move(fetch_settings));
  RemoteFetcher& fetcher = *fetcher_for_the_process;
  AddEndpointRoutes(router, AppConfig(), fetcher);

  const std::int64_t port = AppConfig().HttpPort;
  PrintToStdout(":" + std::to_string(port) + "\n");
  PrintDebugLine(
      "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
      "Please check the section \"Client addresses and proxies\" of README.md for details.");
  PrintDebugLine("Listening and serving HTTP on :" + std::to_string(port));

  auto served = ListenAndServe(router, port);
  if (!served) {
    // A server that cannot listen has failed: say so in every mode and exit non-zero.
    PrintToStderr((IsDebugMode() ? "[DEPOT-debug] [ERROR] " : "[ERROR] ") + served.error().message + "\n");
    return 1;
  }
  if (*served == ServeEnd::kStoppedWithLeftovers) {
    // Requests still waiting on a fetch hold callbacks into the io threads; do not unwind under them.
    FlushConsole();
    std::_Exit(0);
  }
  return 0;
}
