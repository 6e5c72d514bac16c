/*
 * Handles POST /download in a fixed order. It checks that the target stays inside ./download, then
 * waits for the fetch head, makes the folder, streams the body into a pending file and commits it
 * before answering with the link. Every failing step answers with the failure envelope. Only a
 * failed fetch also throws AbnormalStop after answering.
 */
#include "handlers/upload_download.h"

#include <cstring>
#include <optional>

#include "server/abnormal_stop.h"
#include "base/console.h"
#include "storage/file_store.h"
#include "server/form_input.h"
#include "fetch/remote_fetch.h"
#include "handlers/reply_envelope.h"
#include "storage/download_root_path.h"
#include "storage/storage_folders.h"
#include "base/system_error_text.h"

namespace depot {
namespace {

struct StoreTarget {
  std::string folder;  // made before the file is opened
  std::string stored_path;
};

// Where the body goes: inside ./download and nowhere else, by name and on disk, so that no
// client can replace depot's own files. The empty `path` means ./download itself.
std::optional<StoreTarget> TargetInsideDownloadRoot(const std::string& path, const std::string& filename) {
  // The folder is checked on its own before the filename is joined to it. The joined path is then
  // checked by name and again on disk.
  std::optional<std::string> folder = PathInsideDownloadRoot(path.empty() ? "download" : path);
  if (!folder) return std::nullopt;
  std::optional<std::string> stored = PathInsideDownloadRoot(*folder + "/" + filename);
  if (!stored || !FolderStaysInsideOnDisk("download", *stored)) return std::nullopt;
  return StoreTarget{std::move(*folder), std::move(*stored)};
}

// Waits, without holding the io thread, for the fetch to reach the final answer's head.
std::shared_ptr<RemoteTransfer> FetchHead(RequestContext& ctx, RemoteFetcher& fetcher, const std::string& url) {
  std::shared_ptr<RemoteTransfer> transfer;
  // transfer is captured by reference, so Start's result is already assigned when Await returns.
  ctx.Await([&](std::function<void()> resume) { transfer = fetcher.Start(url, std::move(resume)); });
  return transfer;
}

void FetchAndStore(RequestContext& ctx, const UploadDownloadConfig& config) {
  const auto [path, has_path] = ctx.PostValue("path");
  const auto [url, has_url] = ctx.PostValue("url");
  const auto [filename, has_filename] = ctx.PostValue("filename");

  const std::optional<StoreTarget> target = TargetInsideDownloadRoot(path, filename);
  if (!target) {
    ReplyFailure(ctx, "refused to store outside ./download: " + (path.empty() ? filename : path + "/" + filename));
    return;
  }
  const std::string& folder = target->folder;
  const std::string& stored_path = target->stored_path;

  std::shared_ptr<RemoteTransfer> transfer = FetchHead(ctx, *config.fetcher, url);
  if (transfer->Failed()) {
    const std::string text = transfer->ErrorText();
    ReplyFailure(ctx, text);
    // The transfer is released before the throw, so it is no longer held while the stop
    // propagates.
    transfer.reset();
    throw AbnormalStop(text);
  }

  // A false result is only printed. If the folder is really missing, the create below fails and
  // that failure is what gets answered.
  PrintToStdout(CreateDirMore(folder) ? "true\n" : "false\n");

  // Example: stored path "download/a/b.zip" gives the tail "a/b.zip" and the link api_url +
  // "/a/b.zip".
  const std::string link_tail =
      stored_path.starts_with("download/") ? stored_path.substr(std::strlen("download/")) : stored_path;
  const std::string link = config.api_url + "/" + link_tail;

  auto pending = PendingFile::Create(stored_path, 0755);
  if (!pending) {
    // The transfer is abandoned because no file exists to receive its body.
    transfer->Abandon();
    ReplyFailure(ctx, OpenFileFailureMessage(pending.error().message));
    return;
  }
  std::optional<PendingFile> file(std::move(*pending));
  ctx.Await([&](std::function<void()> resume) { transfer->ReceiveBody(file->fd(), std::move(resume)); });
  const auto outcome = transfer->Outcome();
  if (outcome != RemoteTransfer::BodyOutcome::kComplete) {
    file.reset();  // the partial body goes with its temporary name before anyone hears of the failure
    // A failed read reports the fetch's own error text. Any other incomplete outcome is reported
    // as a write failure on stored_path, using the errno the transfer saved.
    ReplyFailure(ctx, outcome == RemoteTransfer::BodyOutcome::kReadFailed
                          ? std::string(kMsgReadFailedPrefix) + transfer->BodyErrorText()
                          : OpenFileFailureMessage(PathFailure("write", stored_path, transfer->WriteErrno()).message));
    return;
  }
  // kReplace means an existing file at stored_path is overwritten, so fetching to the same name
  // twice keeps the later body.
  if (auto committed = file->Commit(StoreMode::kReplace); !committed) {
    ReplyFailure(ctx, OpenFileFailureMessage(committed.error().message));
    return;
  }
  ctx.ReplyJson(200, ReplyEnvelope(0, kMsgFetchStored, {{"url", link}}));
}

}  // namespace

NamedHandler UploadDownload(UploadDownloadConfig config) {
  return {"depot::UploadDownload",
          [config = std::move(config)](RequestContext& ctx) { FetchAndStore(ctx, config); }};
}

}  // namespace depot
