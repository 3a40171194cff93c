/*
 * Gathers the build's constants and embedded page into one AppContext, and runs a job on a thread
 * whose stack size the caller picks. A development build points the window at the development
 * server; any other build starts at the embedded /index.html and fails without it. Start-up joins
 * the two by passing the context's construction as the job.
 */
#include "app_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "core/config.hpp"
#include "page_scheme.hpp"

namespace corvane_sync::shell {

corvane_sync_server::Result<AppContext> build_app_context() {
    AppContext context;
    context.product_name = core::config::product_name;
    context.window_title = core::config::window_title;
    context.min_width = core::config::min_inner_size.width;
    context.min_height = core::config::min_inner_size.height;
    context.version = core::config::version;
    context.page_files = core::embedded_files();
#ifdef CORVANE_DEV_BUILD
    context.start_url = core::config::dev_server_url();
#else
    // The embed step stores paths with a leading slash, and the comparison is exact, case
    // included.
    const bool has_page = std::any_of(context.page_files.begin(), context.page_files.end(),
                                      [](const core::EmbeddedFile& f) { return f.path == "/index.html"; });
    if (!has_page) return std::unexpected(corvane_sync_server::Error("the embedded page has no /index.html"));
    context.start_url = std::string(page_origin) + "/index.html";
#endif
    return context;
}

namespace {

struct ThreadWork {
    const char* name;
    std::function<void()> work;
};

void* thread_main(void* arg) {
    auto* job = static_cast<ThreadWork*>(arg);
    // Linux refuses names over 15 characters, and the thread then keeps its inherited one.
    pthread_setname_np(pthread_self(), job->name);
    job->work();
    return nullptr;
}

}  // namespace

corvane_sync_server::Result<void> run_on_large_stack(const char* name, std::size_t stack_bytes,
                                                    std::function<void()> work) {
    // Lives in this frame while the thread uses it by pointer, so the join must come before the
    // return.
    ThreadWork job{name, std::move(work)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(corvane_sync_server::Error::from_errno(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace corvane_sync::shell
