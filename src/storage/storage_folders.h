#pragma once
// Folders of the stored-file tree: the directory test, one-level creation with its console
// messages, and the level-by-level walk that the upload endpoints run before they save.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace depot {

// The root of every file the fixed endpoints store, relative to the working directory.
inline constexpr std::string_view kDownloadRoot = "./download";
// The folders the fixed endpoints store into, below kDownloadRoot. Each begins and ends with "/",
// so that it joins the root for the folder on disk and a link prefix for the links to it.
inline constexpr std::string_view kImageFolder = "/files/img/";          // upload_img, month folders inside
inline constexpr std::string_view kEditorFolder = "/files/editor/";      // upload_editor, month folders inside
inline constexpr std::string_view kLanguageFolder = "/files/json/la/";   // upload_language, month folders inside
inline constexpr std::string_view kJsonFolder = "/files/json/";          // upload_json

// True when `path` names an existing directory, symbolic links followed; every failed query is false.
bool IsDirExist(const std::string& path);

// Makes the one directory `path` with mode 0777 (before the umask); parents are not made.
// Fails with "mkdir <path>: <reason>".
Result<void> MakeOneDir(const std::string& path);

// True when the directory exists or this call made it. Prints "mkdir success!\n" for a folder it
// made, "mkdir falied[<failure>]\n" when making failed, nothing for a folder that was there.
bool CreateDir(const std::string& path);

// The texts CreateDirMore hands to CreateDir, in order: the path without leading and trailing
// full stops, split at every "/" (empty segments kept), each prefix grown from ".".
std::vector<std::string> CreateDirMorePrefixes(std::string_view path);

// Runs CreateDir on every prefix of the walk, going on after failures; gives the last result.
// The walk starts at the working directory, so "/srv/x/" is made as "./srv/x/".
bool CreateDirMore(const std::string& path);

// Whether a relative path stays below the working directory: not absolute, no ".." segment.
bool StaysInWorkingDirectory(std::string_view path);

// Makes `path` and every missing ancestor with `mode` (before the umask), like mkdir -p.
// Folders that exist already are fine. Fails with "mkdir <level>: <reason>".
Result<void> MakeDirAll(const std::string& path, mode_t mode);

}  // namespace depot
