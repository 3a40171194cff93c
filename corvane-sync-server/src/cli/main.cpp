// The library server without the window: for servers, NAS boxes, scripts and
// tests.

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"

namespace data = corvane_sync_server::data;

namespace {

struct ScanOptions {
    bool allow_top_level_directory_symlinks = false;
    std::vector<std::string> selected_roots;
    std::string root;
};

void add_link_option(CLI::App& cmd, ScanOptions& o) {
    cmd.add_flag("--allow-top-level-directory-symlinks", o.allow_top_level_directory_symlinks,
                 "Also offer files reached through a symbolic link directly in ROOT that leads to a folder "
                 "outside ROOT (links deeper in the tree never lead out)");
}

int run_list(const ScanOptions& o) {
    auto files = data::list_files_with_options(o.root, o.allow_top_level_directory_symlinks);
    if (!files) {
        std::fprintf(stderr, "corvane-sync-server: %s\n", files.error().message().c_str());
        return 1;
    }
    std::string json = data::to_json(data::filter_selected_roots(std::move(*files), o.selected_roots));
    json.push_back('\n');
    std::fwrite(json.data(), 1, json.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_resolve(const ScanOptions& o, const std::string& path) {
    auto resolved = data::resolve_syncable_file_path_with_options(o.root, path, o.allow_top_level_directory_symlinks);
    if (!resolved) {
        std::fprintf(stderr, "%s\n", resolved.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", resolved->c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Corvane Sync library server: lists, checks and serves the syncable files of a music folder."};
    app.require_subcommand(1);
    app.fallthrough();
    std::string log_level = "off";
    app.add_option("--log-level", log_level, "Level of the request-level events written to standard error")
        ->check(CLI::IsMember({"off", "error", "warn", "info", "debug", "trace"}))
        ->capture_default_str();

    ScanOptions list_opts;
    auto* list = app.add_subcommand("list", "Print the syncable files below ROOT as a compact JSON array");
    add_link_option(*list, list_opts);
    list->add_option("--selected-root", list_opts.selected_roots,
                     "Keep only files whose path begins with PREFIX (repeatable; none keeps everything)")
        ->type_name("PREFIX");
    list->add_option("ROOT", list_opts.root, "The music folder")->required();

    ScanOptions resolve_opts;
    std::string requested;
    auto* resolve = app.add_subcommand(
        "resolve", "Check PATH (relative to ROOT) as a download request and print the file it leads to");
    add_link_option(*resolve, resolve_opts);
    resolve->add_option("ROOT", resolve_opts.root, "The music folder")->required();
    resolve->add_option("PATH", requested, "The requested path, relative to ROOT")->required();

    CLI11_PARSE(app, argc, argv);
    corvane_sync_server::log::set_level(spdlog::level::from_str(log_level));

    if (*list) return run_list(list_opts);
    return run_resolve(resolve_opts, requested);
}
