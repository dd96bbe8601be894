#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "download/created_paths.h"
#include "download/download_types.h"
#include "kit/host_window.h"

namespace kit {
class Edit;
class Label;
class ProgressBar;
class TabCtrl;
}  // namespace kit

namespace tk_reporter {
class UdpReporter;
}

// The installer window: choose the folder (page 0), progress (page 1), done (page 2). Starts,
// stops and retries the download job of game 25516 and turns its reports into page updates.
class CMainDlg : public kit::HostWindow {
public:
    static constexpr std::int32_t kGameId = 25516;
    static constexpr int kProgressTimer = 80;
    static constexpr int kProgressPeriodMs = 200;
    static constexpr std::uint32_t kProgressMessage = 0x0400 + 1001;  // carries a posted record
    // Shown once when no folder chooser is available.
    static constexpr const char16_t* kNoChooserText = u"没有可用的文件夹选择窗口\n请在输入框中直接输入安装路径";

    CMainDlg();
    // Stops a running job and waits for it; then the HTTP service and the manager go.
    ~CMainDlg() override;

    // Writes base + "/pbe" into the folder box.
    void SetInstallFolder(const std::u16string& base);

    // The job's progress callback (worker thread); user is the window handle.
    static void OnProgress(void* user, const GameDownloadProgressInfo& info);

    // What the window is doing; statuses of the job move it only in Dispatch.
    enum class State {
        Choosing,  // page 0
        Running,   // page 1, the job reports progress
        Failed,    // page 1, retry offered
        Stopping,  // page 1, stop confirmed, waiting for the job's final status
        Leaving,   // hidden, leave confirmed, waiting for the job's final status
        Done,      // page 2, or the window is gone
    };
    State CurrentState() const { return m_state; }

    // Ends the installer from outside (a termination signal): no question; an open message
    // box is dismissed and the window destroyed, whose destruction stops and discards the job.
    void EndFromOutside();

protected:
    void OnInit() override;
    void OnCommand(kit::Widget& w) override;
    void OnTimer(int id) override;
    void OnMessage(const kit::Message& msg) override;
    // The window manager's close: leave during the job on page 1, otherwise close.
    void OnCloseRequest() override;

private:
    int CurrentPage() const;
    std::u16string InstallFolder() const;
    void Install();
    void ChooseFolder();
    void Stop();
    void Retry();
    void LeaveDuringJob();
    void StartGame();
    void StartAcc();
    void PreparePage1();
    // Starts the job; without an accepted start the page offers the retry button.
    void StartJob();
    void Dispatch(const GameDownloadProgressInfo& info);
    // A final status of the job (Completed, NothingToDownload, HandlerFailed, Cancelled).
    void JobEnded(std::int32_t status);
    void ShowProgress(const GameDownloadProgressInfo& info);
    void Succeeded();
    void ShowFailure();
    void Stopped();
    void DiscardPartialInstallation();
    void SendEvent(const std::u16string& id, const std::u16string& source = {});

    State m_state = State::Choosing;
    bool m_toldNoChooser = false;
    kit::TabCtrl* m_tab = nullptr;
    kit::Edit* m_editDir = nullptr;
    kit::Widget* m_btnStop = nullptr;
    kit::Widget* m_btnRetry = nullptr;
    kit::ProgressBar* m_progress = nullptr;
    kit::Widget* m_textProgress = nullptr;
    kit::Widget* m_textDownloaded = nullptr;
    kit::Widget* m_textTotal = nullptr;
    kit::Widget* m_textDelimiter = nullptr;
    std::unique_ptr<tk_reporter::UdpReporter> m_reporter;  // may be null: events are skipped

    // A job was started and has not reported its end yet (Failed keeps it waiting).
    bool m_jobActive = false;
    // Folders the install button created for this installation.
    CreatedPaths m_createdByWindow;
};
