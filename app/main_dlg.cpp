#include "app/main_dlg.h"

#include <map>
#include <new>
#include <unordered_map>

#include "app/folder_picker.h"
#include "app/install_cleanup.h"
#include "app/install_texts.h"
#include "app/message_box.h"
#include "app/window_shell.h"
#include "download/download_manager.h"
#include "kit/app.h"
#include "kit/widgets.h"
#include "net/network_service.h"
#include "report/udp_reporter.h"
#include "res/res.h"
#include "util/package_path.h"
#include "util/shell.h"
#include "util/text_conv.h"
#include "util/tk_lock.h"

namespace {

// Latest report per game id, shared between the job's thread and the UI thread; every access
// holds ProgressLock(), which is never held while the manager or a widget is called.
std::unordered_map<std::int32_t, GameDownloadProgressInfo>& ProgressMap()
{
    static std::unordered_map<std::int32_t, GameDownloadProgressInfo> map;
    return map;
}

CTKCriticalSection& ProgressLock()
{
    static CTKCriticalSection lock;
    return lock;
}

void ClearProgressMap()
{
    CTKAutoLock lock(ProgressLock());
    ProgressMap().clear();
}

std::u16string TableText(const char* key)
{
    kit::App* app = kit::App::Instance();
    return app ? app->String(key) : std::u16string();
}

std::string Narrow(const std::u16string& text) { return WideToNarrow(text, kCpThreadAcp); }

CTalvikGameDownloadManager* Manager() { return CTalvikGameDownloadManager::GetInstance(); }

// Statuses after which the job reports nothing more.
bool IsFinal(std::int32_t status)
{
    return status == Completed || status == NothingToDownload || status == HandlerFailed || status == Cancelled;
}

}  // namespace

CMainDlg::CMainDlg() : kit::HostWindow(res::kMainLayout)
{
    m_reporter.reset(new (std::nothrow) tk_reporter::UdpReporter(tk_reporter::UdpReporter::kEventPort));
    if (m_reporter)
        m_reporter->Start();
}

CMainDlg::~CMainDlg()
{
    m_reporter.reset();
    // A job must not outlive the window, and one waiting after Failed never ends by itself.
    const bool stoppedJob = m_jobActive;
    if (stoppedJob) {
        if (CTalvikGameDownloadManager* manager = Manager())
            manager->StopDownload(kGameId);
    }
    if (CTalvikNetworkService* service = CTalvikNetworkService::GetInstance(false))
        service->StopWorkers();  // waits for the running job
    if (stoppedJob) {
        bool completed = false;
        {
            CTKAutoLock lock(ProgressLock());
            auto it = ProgressMap().find(kGameId);
            completed = it != ProgressMap().end() &&
                        (it->second.status == Completed || it->second.status == NothingToDownload);
        }
        if (!completed)
            DiscardPartialInstallation();
        m_jobActive = false;
    }
    CTalvikNetworkService::GetInstance(true);
    CTalvikGameDownloadManager::GetInstance(true);
}

void CMainDlg::OnInit()
{
    m_tab = Find<kit::TabCtrl>("tab_install_page");
    m_editDir = Find<kit::Edit>("edid_install_dir");
    m_btnStop = FindByName("btn_stop");
    m_btnRetry = FindByName("btn_retry");
    m_progress = Find<kit::ProgressBar>("progress_download_install");
    m_textProgress = FindByName("text_download_progress");
    m_textDownloaded = FindByName("text_size_downloaded");
    m_textTotal = FindByName("text_size_total");
    m_textDelimiter = FindByName("text_size_delimiter");

    if (m_editDir) {
        const std::u16string folder = DefaultInstallFolder();
        if (!folder.empty())
            m_editDir->SetText(folder);
    }
    SendEvent(u"downloader_launch");
}

void CMainDlg::SetInstallFolder(const std::u16string& base)
{
    if (m_editDir)
        m_editDir->SetText(WithFolderLeaf(base));
}

int CMainDlg::CurrentPage() const { return m_tab ? m_tab->CurSel() : -1; }

std::u16string CMainDlg::InstallFolder() const { return m_editDir ? m_editDir->Text() : std::u16string(); }

void CMainDlg::OnCommand(kit::Widget& w)
{
    const std::string& name = w.Name();
    if (name == "btn_close" || name == "btn_close2")
        Destroy();
    else if (name == "btn_close1")
        LeaveDuringJob();
    else if (name == "btn_min" || name == "btn_min1" || name == "btn_min2")
        Minimize();
    else if (name == "btn_install")
        Install();
    else if (name == "btn_select_dir")
        ChooseFolder();
    else if (name == "btn_stop")
        Stop();
    else if (name == "btn_retry")
        Retry();
    else if (name == "btn_start_game")
        StartGame();
    else if (name == "btn_start_acc")
        StartAcc();
}

void CMainDlg::OnCloseRequest()
{
    // A disabled window has a message box open; closing under it would pull the box's parent away.
    if (!IsEnabled())
        return;
    if (m_state == State::Leaving)
        return;
    if (CurrentPage() == 1)
        LeaveDuringJob();
    else
        Destroy();
}

void CMainDlg::OnTimer(int id)
{
    if (id != kProgressTimer)
        return;
    GameDownloadProgressInfo info;
    bool found = false;
    {
        CTKAutoLock lock(ProgressLock());
        auto it = ProgressMap().find(kGameId);
        if (it != ProgressMap().end()) {
            info = it->second;
            found = true;
        }
    }
    if (found)
        Dispatch(info);
}

void CMainDlg::OnMessage(const kit::Message& msg)
{
    const auto* info = msg.Payload<GameDownloadProgressInfo>();
    if (msg.id != kProgressMessage || msg.wParam == 0 || !info)
        return;
    Dispatch(GameDownloadProgressInfo(*info));
}

void CMainDlg::OnProgress(void* user, const GameDownloadProgressInfo& info)
{
    CTKAutoLock lock(ProgressLock());
    ProgressMap()[info.gameId] = info;
    // Final statuses are also posted: the timer is off while a stop or leave waits for them.
    if (!IsFinal(info.status))
        return;
    if (info.status == Cancelled)
        ProgressMap().clear();
    kit::App* app = kit::App::Instance();
    const auto handle = static_cast<kit::WindowHandle>(reinterpret_cast<std::uintptr_t>(user));
    if (!app || !app->IsWindow(handle))
        return;
    kit::Message msg;
    msg.id = kProgressMessage;
    auto copy = std::make_shared<GameDownloadProgressInfo>(info);
    msg.wParam = reinterpret_cast<std::uintptr_t>(copy.get());
    msg.SetPayload(std::move(copy));  // freed by the kit when the post fails or after delivery
    app->PostMessage(handle, std::move(msg));
}

void CMainDlg::Dispatch(const GameDownloadProgressInfo& info)
{
    if (IsFinal(info.status)) {
        JobEnded(info.status);
        return;
    }
    if (m_state != State::Running)
        return;  // progress of a job the window no longer follows
    switch (info.status) {
    case Downloading: ShowProgress(info); break;
    case Failed:
        m_state = State::Failed;
        ShowFailure();
        break;
    case Installing:
        if (m_textProgress)
            m_textProgress->SetText(TableText("text_progress_install"));
        break;
    default: break;
    }
}

void CMainDlg::JobEnded(std::int32_t status)
{
    // The timer and the posted message both carry a final status; only the first counts, and
    // one of a job that ended before (Choosing, Done) is stale.
    if (m_state == State::Choosing || m_state == State::Done || (m_state == State::Failed && !m_jobActive))
        return;
    const bool success = status == Completed || status == NothingToDownload;
    if (m_state == State::Leaving) {
        // The leave answer was to quit: whatever the job's end, the program ends.
        ClearProgressMap();
        KillTimer(kProgressTimer);
        m_jobActive = false;
        if (!success)
            DiscardPartialInstallation();
        m_state = State::Done;
        Destroy();
        return;
    }
    // Running, Failed or Stopping: the page of the status that arrived.
    if (success) {
        Succeeded();
    } else if (status == HandlerFailed) {
        m_jobActive = false;  // the job is over; retry starts a new one
        m_state = State::Failed;
        ShowFailure();
    } else {
        Stopped();
    }
}

void CMainDlg::ShowProgress(const GameDownloadProgressInfo& info)
{
    const int percent = ProgressPercent(info.progress);
    if (m_progress)
        m_progress->SetValue(percent);
    if (m_textProgress)
        m_textProgress->SetText(PercentText(TableText("text_progress_download"), percent));
    for (auto [text, size] : {std::pair{m_textDownloaded, info.downloadedSize},
                              std::pair{m_textTotal, info.totalSize}}) {
        if (!text)
            continue;
        text->SetText(SizeText(size));
        text->SetVisible(true);
        if (kit::Widget* parent = text->Parent())
            parent->RequestLayout();
    }
    if (m_textDelimiter)
        m_textDelimiter->SetVisible(true);
}

void CMainDlg::PreparePage1()
{
    if (m_btnStop) {
        m_btnStop->SetEnabled(true);
        m_btnStop->SetText(TableText("btn_text_stop"));
        m_btnStop->SetVisible(true);
    }
    if (m_btnRetry)
        m_btnRetry->SetVisible(false);
    if (m_textProgress) {
        m_textProgress->SetTextColor("@color/white");
        m_textProgress->SetText(TableText("text_progress_init"));
    }
}

void CMainDlg::Install()
{
    const std::u16string folder = InstallFolder();
    const std::string path = Narrow(folder);
    std::vector<std::string> missing;
    bool accepted = false;
    // A folder the game's settings files cannot carry is refused like one that cannot be made.
    if (!folder.empty() && UnusableFolderCharacter(path) == 0) {
        if (PathExists(path)) {
            accepted = true;
        } else {
            missing = MissingFolders(path);
            accepted = CreateFolderTree(path) == 0;
        }
    }
    if (!accepted) {
        ShowMessageBox(this, u"安装路径不存在\n请重新设置安装路径", MessageBoxButtons::OneButton());
        return;
    }
    m_createdByWindow = CreatedPaths{};
    m_createdByWindow.folders = std::move(missing);

    PreparePage1();
    if (m_progress)
        m_progress->SetValue(0);
    for (kit::Widget* text : {m_textDownloaded, m_textTotal, m_textDelimiter})
        if (text)
            text->SetVisible(false);
    if (m_tab)
        m_tab->SetCurSel(1);
    m_state = State::Running;
    SendEvent(u"downloader_install_begin");
    StartJob();
}

void CMainDlg::StartJob()
{
    const std::u16string folder = InstallFolder();
    const auto user = reinterpret_cast<void*>(static_cast<std::uintptr_t>(Handle()));
    CTalvikGameDownloadManager* manager = Manager();
    if (manager && manager->StartDownload(kGameId, folder.c_str(), &CMainDlg::OnProgress, nullptr, user)) {
        m_jobActive = true;
        ClearProgressMap();
        SetTimer(kProgressTimer, kProgressPeriodMs);
        return;
    }
    // Refused (a job for the game is still registered): offer the retry button rather than a
    // page that waits for reports that never come.
    ClearProgressMap();
    m_state = State::Failed;
    ShowFailure();
}

void CMainDlg::ChooseFolder()
{
    // The chooser waits for the user on a thread of its own; the window stays drawn and takes
    // no input meanwhile, like under a message box.
    FolderChoice choice;
    const unsigned long owner = X11WindowId();
    RunModalWork([&](const std::atomic<bool>& cancel) { choice = ::ChooseFolder(owner, &cancel); });
    if (!IsCreated())
        return;
    if (!choice.chooserFound) {
        if (!m_toldNoChooser) {
            m_toldNoChooser = true;
            ShowMessageBox(this, kNoChooserText, MessageBoxButtons::OneButton());
        }
        return;
    }
    if (!choice.folder.empty())
        SetInstallFolder(choice.folder);
}

void CMainDlg::Stop()
{
    const int answer = ShowMessageBox(this, u"确定停止安装吗？", MessageBoxButtons::TwoButtons());
    // The job may have ended (or failed) while the box was open: its page is shown already.
    if (answer == 2 || m_state != State::Running)
        return;
    m_state = State::Stopping;
    if (CTalvikGameDownloadManager* manager = Manager())
        manager->StopDownload(kGameId);
    KillTimer(kProgressTimer);
    if (m_btnStop) {
        m_btnStop->SetEnabled(false);
        m_btnStop->SetText(TableText("btn_text_stopping"));
    }
}

void CMainDlg::Retry()
{
    ClearProgressMap();
    PreparePage1();
    m_state = State::Running;
    if (!m_jobActive) {
        StartJob();  // nothing waits to be retried: start the job again
        return;
    }
    SetTimer(kProgressTimer, kProgressPeriodMs);
    if (CTalvikGameDownloadManager* manager = Manager())
        manager->RetryDownload(kGameId);
}

void CMainDlg::LeaveDuringJob()
{
    // A box is open, or leaving was confirmed already and the window waits for the stop.
    if (!IsEnabled() || m_state == State::Leaving)
        return;
    const MessageBoxButtons buttons{0, u"退出", u"取消"};
    if (ShowMessageBox(this, u"当前安装未完成，确认退出吗？", buttons) == 2)
        return;
    // Nothing left to wait for: the job ended while the box was open, or none runs.
    if (m_state == State::Leaving || !IsCreated())
        return;
    if ((m_tab && CurrentPage() != 1) || !m_jobActive) {
        m_state = State::Done;
        Destroy();
        return;
    }
    m_state = State::Leaving;
    Hide();
    if (CTalvikGameDownloadManager* manager = Manager())
        manager->StopDownload(kGameId);
    KillTimer(kProgressTimer);
}

void CMainDlg::EndFromOutside()
{
    if (!IsCreated())
        return;
    if (CMessageBox* box = CMessageBox::Open())
        box->EndDialog(2);
    m_state = State::Done;
    Destroy();
}

void CMainDlg::Succeeded()
{
    ClearProgressMap();
    KillTimer(kProgressTimer);
    m_jobActive = false;
    m_state = State::Done;
    if (m_progress)
        m_progress->SetValue(100);
    if (m_tab)
        m_tab->SetCurSel(2);
    const std::u16string folder = InstallFolder();
    CreateDesktopShortcut(folder + u"/talvik/talvik.exe", TableText("talvik_shortcut_name"), u"",
                          u"-e=7", u"");
    // The game subfolder is empty, hence two separators before the executable.
    CreateDesktopShortcut(folder + u"/" + u"" + u"/LeagueClient.exe", TableText("game_shortcut_name"),
                          u"", u"", u"");
    SendEvent(u"downloader_install_success");
}

void CMainDlg::ShowFailure()
{
    ClearProgressMap();
    KillTimer(kProgressTimer);
    if (m_btnStop)
        m_btnStop->SetVisible(false);
    if (m_btnRetry)
        m_btnRetry->SetVisible(true);
    if (m_textProgress) {
        m_textProgress->SetTextColor("#FF3333");
        m_textProgress->SetText(TableText("text_download_failed"));
    }
}

void CMainDlg::Stopped()
{
    m_jobActive = false;
    KillTimer(kProgressTimer);
    if (m_btnStop) {
        m_btnStop->SetEnabled(true);
        m_btnStop->SetText(TableText("btn_text_stop"));
    }
    if (m_tab)
        m_tab->SetCurSel(0);
    m_state = State::Choosing;
    DiscardPartialInstallation();
}

void CMainDlg::DiscardPartialInstallation()
{
    CreatedPaths created = m_createdByWindow;
    if (CTalvikGameDownloadManager* manager = Manager())
        created.Append(manager->TakeCreatedPaths(kGameId));
    DiscardCreated(created);
    m_createdByWindow = CreatedPaths{};
}

void CMainDlg::StartGame()
{
    SendEvent(u"downloader_launch_btn_click", u"start game");
    StartGameLauncher(InstallFolder());
    m_state = State::Done;
    Destroy();
}

void CMainDlg::StartAcc()
{
    SendEvent(u"downloader_launch_btn_click", u"acc");
    StartAccelerator(InstallFolder());
}

void CMainDlg::SendEvent(const std::u16string& id, const std::u16string& source)
{
    if (!m_reporter)
        return;
    std::map<std::u16string, std::u16string> strings = {
        {u"_x", u"talvik_event_track"},
        {u"x_event_id", u"pbe_" + id},
    };
    if (!source.empty())
        strings[u"x_source"] = source;
    m_reporter->Report({}, strings);
}
