// The files group: GET /files/list, GET /files/download and PUT /files/upload.
#pragma once

#include "files/files_config.h"
#include "server/app_state.h"
#include "common/blocking.h"
#include "server/router.h"

#include <filesystem>
#include <memory>
#include <string>

namespace pylk::files {

struct FilesContext {
    std::shared_ptr<const FilesConfig> config;
    std::shared_ptr<common::BlockingPool> pool;
};

http::Handler list_handler(FilesContext context);
http::Handler download_handler(FilesContext context);
http::Handler upload_handler(FilesContext context);

// Moves a finished upload to the first free name of `name` in `folder`, never
// replacing anything. Blocking.
common::Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& part,
                                                        const std::filesystem::path& folder, const std::string& name);

}  // namespace pylk::files

namespace pylk {
http::Router files_routes(const AppState& state);
}  // namespace pylk
