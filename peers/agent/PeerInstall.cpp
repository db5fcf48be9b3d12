#include "peers/agent/PeerInstall.h"

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/info/InstallationInfo.h"
#include "src/json/Elements.h"
#include "src/json/Lookup.h"
#include "src/json/Reader.h"
#include "src/json/Writer.h"

namespace peers::agent {
namespace {

std::string Text(const json::Object& object) {
    std::string out;
    json::Writer writer(out);
    writer.Visit(object);
    return out;
}

PeerReply Refusal(int status) {
    json::Object body;
    body["error"] = static_cast<double>(status);
    return {status, Text(body)};
}

struct Product {
    std::string build, cdn, path, tags, version = "1.0";
    std::vector<std::string> hosts;
};

bool ReadProduct(const std::string& file, Product& product) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, value;
        if (!(words >> name)) continue;
        std::getline(words, value);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "build") product.build = value;
        else if (name == "cdn") product.cdn = value;
        else if (name == "path") product.path = value;
        else if (name == "host") product.hosts.push_back(value);
        else if (name == "tags") product.tags = value;
        else if (name == "version") product.version = value;
    }
    return !product.build.empty() && !product.cdn.empty() && !product.hosts.empty();
}

}  // namespace

// States as the Agent reports them: waiting for the form, installing, done.
constexpr int kStateIdle = 1000, kStateInstalling = 1001, kStateDone = 1200;

struct PeerInstalls::Job : kavo::ContainerlessReporter {
    std::mutex mutex;
    std::string kind;
    int state = kStateIdle;
    double progress = 0;
    int error = 0;
    std::string errorText;
    std::string version;
    bool formAnswered = false;
    kavo::InstallationInfo info;
    std::unique_ptr<kavo::IContainerLessClientUpdate> update;

    void OnError(kavo::clupdater::ErrorCode code, const char* text) override {
        std::lock_guard<std::mutex> hold(mutex);
        // The first error is the cause; later ones follow from it.
        if (error == 0) {
            error = code;
            errorText = text ? text : "";
        }
    }
    bool OnProgress(uint32_t phase, const char*, kavo::ContainerlessProgress p) override {
        // Entries installed (phase 10) carry the share of the work done.
        if (phase != 10 || p.total == 0) return true;
        std::lock_guard<std::mutex> hold(mutex);
        const double share = std::min(0.99, static_cast<double>(p.completed) / static_cast<double>(p.total));
        progress = std::max(progress, share);
        return true;
    }
    void OnCleanupError(const char*) override {}
};

PeerInstalls::PeerInstalls(std::string productFile) : productFile_(std::move(productFile)) {}

PeerInstalls::~PeerInstalls() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [id, job] : jobs_)
        if (job->update) job->update->Stop();
}

bool PeerInstalls::Serve(const PeerRequest& request, PeerReply& reply) {
    for (const char* kind : {"/install", "/update"}) {
        const std::string prefix = kind;
        if (request.path == prefix && request.method == "POST") {
            reply = Open(kind);
            return true;
        }
        if (request.path.compare(0, prefix.size() + 1, prefix + "/") != 0) continue;
        Job* job = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto found = jobs_.find(request.path);
            if (found == jobs_.end()) return false;
            job = found->second.get();
        }
        if (request.method == "POST") reply = Answer(*job, request.body);
        else if (request.method == "GET") reply = Report(*job);
        else reply = Refusal(405);
        return true;
    }
    return false;
}

PeerReply PeerInstalls::Open(const std::string& kind) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string uri = kind + "/j" + std::to_string(next_++);
    auto job = std::make_unique<Job>();
    job->kind = kind;
    jobs_[uri] = std::move(job);
    json::Object body, form, gameDir;
    gameDir["required_space"] = 0.0;
    form["game_dir"] = gameDir;
    body["response_uri"] = uri;
    body["form"] = form;
    return {201, Text(body)};
}

PeerReply PeerInstalls::Answer(Job& job, const std::string& body) {
    json::Object answer;
    try {
        json::Reader::Read(body, answer);
    } catch (...) {
        return Refusal(400);
    }
    std::string folder;
    // Only a full path is taken: the peer writes nowhere it was not sent.
    if (!json::GetString(answer, "game_dir", folder) || folder.empty() || folder[0] != '/' ||
        folder.find("/../") != std::string::npos)
        return Refusal(400);
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) return Refusal(403);
    Product product;
    if (!ReadProduct(productFile_, product)) return Refusal(500);

    std::lock_guard<std::mutex> hold(job.mutex);
    if (job.formAnswered) return Refusal(409);
    job.formAnswered = true;
    job.version = product.version;
    job.info = kavo::MakeInstallationInfo(kavo::Key::FromHex(product.build.c_str()),
                                          kavo::Key::FromHex(product.cdn.c_str()), product.path.c_str(),
                                          product.hosts, product.version.c_str(), product.tags.c_str(), "",
                                          kavo::Key(), "");
    kavo::ContainerlessUpdateParams params;
    params.sourceFolder = params.installFolder = folder;
    params.installationInfo = &job.info;
    params.reporter = &job;
    params.retryPauseMs = 10;
    params.stallSeconds = 10;
    job.update.reset(kavo::CreateContainerLessClientUpdate(params, nullptr));
    if (!job.update || !job.update->Start()) {
        job.state = kStateDone;
        if (job.error == 0) job.error = kavo::clupdater::CLU_INSTALL_IO;
        return {200, "{}"};
    }
    job.state = kStateInstalling;
    return {200, "{}"};
}

PeerReply PeerInstalls::Report(Job& job) {
    std::lock_guard<std::mutex> hold(job.mutex);
    bool succeeded = false;
    if (job.state == kStateInstalling && job.update && !job.update->GetResult(&succeeded)) {
        job.state = kStateDone;
        if (succeeded) job.progress = 1;
        else if (job.error == 0) job.error = kavo::clupdater::CLU_INSTALL_IO;
    }
    json::Object body;
    body["state"] = static_cast<double>(job.state == kStateDone && job.error ? kStateIdle : job.state);
    body["progress"] = job.progress;
    if (job.state == kStateDone && job.error == 0) {
        body["current_version"] = job.version;
        body["installed"] = true;
        body["playable"] = true;
    }
    if (job.error) {
        body["error"] = static_cast<double>(job.error);
        body["error_message"] = job.errorText;
    }
    return {200, Text(body)};
}

}  // namespace peers::agent
