/*
 * Ties the widgets, the video view and the log pane together in one window. Create brings up the
 * window, the ImGui context, its SDL and GL backends and the log sink, in that order, and the
 * destructor undoes them. Each frame, RunFrame drains the input events, then Draw lays out the
 * widgets, runs the controller method of a clicked button and renders, and the swap comes last.
 * Log records arrive through LogSink into a bounded queue under logMutex_, and Draw works on a
 * copy of it.
 */
#include "app/DemoWindow.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_stdlib.h>

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::App;

// Levels less urgent than Info share the grey of the default branch.
ImVec4 LevelColour(orv::Level level) {
  switch (level) {
    case orv::Level::Error: return ImVec4(1.0f, 0.35f, 0.35f, 1.0f);
    case orv::Level::Warning: return ImVec4(1.0f, 0.8f, 0.3f, 1.0f);
    case orv::Level::Info: return ImVec4(0.92f, 0.92f, 0.92f, 1.0f);
    default: return ImVec4(0.6f, 0.6f, 0.65f, 1.0f);
  }
}
}  // namespace

std::unique_ptr<DemoWindow> DemoWindow::Create(ViewController* controller) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<DemoWindow> w(new DemoWindow());
  w->vc_ = controller;
  w->window_ = orv::Window::Create("Orvanta", kWidth, kHeight);
  if (!w->window_) return nullptr;
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // the layout is fixed: nothing to remember
  ImGui::StyleColorsDark();
  w->window_->MakeCurrent();
  // The renderer's Init reads the font atlas from the ImGui context and makes GL objects, so the
  // context must exist and the window's GL context be current by now.
  if (!ImGui_ImplSDL2_InitForOpenGL(w->window_->SdlWindow(), w->window_->SdlContext()) || !w->renderer_.Init()) {
    orv::LogWarn(kLogOwner, "DemoWindow: the widgets cannot be drawn");
    ImGui::DestroyContext();
    return nullptr;
  }
  // The destructor tears the widgets down only when this is set; the failure path above has
  // already destroyed the ImGui context itself.
  w->imgui_ = true;
  // The video view: right of the controls, 4:3, black until a picture comes.
  w->videoView_.SetFrame({kVideoX, kVideoY, kVideoWidth, kVideoHeight});
  w->videoView_.SetBackgroundColor(0, 0, 0, 1);
  w->window_->RootView()->AddSubview(&w->videoView_);
  // What the console shows, and the lines a user follows even when the console shows less.
  w->logSink_ = orv::AddLogSink(&DemoWindow::LogSink, w.get(), orv::Level::Info, true);
  // The view tree and the log sink hold raw pointers into this object. Returning moves only the
  // unique_ptr, so that address stays valid.
  return w;
}

// The sink goes first, because it carries a pointer to this object. The video view leaves the tree
// before the members are destroyed, since videoView_ is declared after window_ and so dies before
// it.
DemoWindow::~DemoWindow() {
  orv::RemoveLogSink(logSink_);
  videoView_.RemoveFromSuperview();
  if (imgui_) {
    // Shutdown deletes GL names, which mean something only in the context that made them.
    window_->MakeCurrent();
    renderer_.Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
  }
}

void DemoWindow::LogSink(const orv::LogRecord& r, void* self) {
  auto* w = static_cast<DemoWindow*>(self);
  std::lock_guard<std::mutex> lock(w->logMutex_);
  // The queue keeps the newest 300 records: the 301st pushes out the oldest.
  w->log_.push_back(LogEntry{r.level, r.owner, r.text});
  while (w->log_.size() > 300) w->log_.pop_front();
}

std::vector<std::string> DemoWindow::LogLines() {
  std::lock_guard<std::mutex> lock(logMutex_);
  std::vector<std::string> lines;
  for (const LogEntry& e : log_) lines.push_back(e.text);
  return lines;
}

// Returns a copy, so the lock is not held while the pane draws. The mutex is not recursive:
// logging under it on the same thread would block in LogSink.
std::vector<DemoWindow::LogEntry> DemoWindow::LogEntries() {
  std::lock_guard<std::mutex> lock(logMutex_);
  return std::vector<LogEntry>(log_.begin(), log_.end());
}

void DemoWindow::Draw() {
  window_->MakeCurrent();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  const ImGuiWindowFlags fixed = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse;

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(370, static_cast<float>(kHeight)));
  ImGui::Begin("Orvanta", nullptr, fixed);
  ImGui::InputText("User", &vc_->userText);
  ImGui::InputText("Password", &vc_->passwordText, ImGuiInputTextFlags_Password);
  ImGui::InputText("Device / server", &vc_->deviceIdText);
  ImGui::Separator();
  struct Action {
    const char* title;
    void (ViewController::*act)();
  };
  static const Action kActions[] = {
      {"Login", &ViewController::login},
      {"Logout", &ViewController::logout},
      {"Play video", &ViewController::playVideo},
      {"Stop video", &ViewController::stopVideo},
      {"Play audio", &ViewController::playAudio},
      {"Stop audio", &ViewController::stopAudio},
      {"Start talk", &ViewController::playTalk},
      {"Stop talk", &ViewController::stopTalk},
      {"Start alertor bind", &ViewController::StartAlertorBind},
      {"Stop alertor bind", &ViewController::StopAlertorBind},
      {"Get alertor list", &ViewController::GetAlertorList},
      {"Delete alertor bind", &ViewController::DelAlertorBind},
      {"Set security", &ViewController::SetSecurity},
      {"Get security", &ViewController::GetSecurity},
      {"Set alertor alias", &ViewController::SetAlertorAlais},
      {"Set alertor preset", &ViewController::SetAlertorPreset},
      {"Get alarm picture", &ViewController::GetAlmPicture},
      {"Confirm alertor alarm", &ViewController::ComfirmAlertorAlarm},
  };
  int i = 0;
  for (const Action& a : kActions) {
    if (i % 2) ImGui::SameLine(180);
    // The action runs here, inside the frame and on the drawing thread, so a slow one holds up the
    // picture and the input. Even indexes start a row and odd ones join it, giving nine rows of
    // two.
    if (ImGui::Button(a.title, ImVec2(170, 0))) (vc_->*a.act)();
    ++i;
  }
  ImGui::Separator();
  ImGui::Text("Play port: %d", vc_->DecodePort());
  ImGui::End();

  ImGui::SetNextWindowPos(ImVec2(380, 460));
  ImGui::SetNextWindowSize(ImVec2(588, static_cast<float>(kHeight - 470)));
  ImGui::Begin("Log", nullptr, fixed);
  // Which records show: this level and the more urgent ones.
  static const char* const kShow[] = {"errors", "warnings", "info", "debug", "trace"};
  ImGui::SetNextItemWidth(110);
  // The chosen index is compared with the level's number, so kShow must keep the order of
  // orv::Level.
  ImGui::Combo("shown##level", &paneLevel_, kShow, IM_ARRAYSIZE(kShow));
  ImGui::BeginChild("records");
  for (const LogEntry& e : LogEntries()) {
    // Skipped before the colour is pushed, so that each push keeps its matching pop.
    if (static_cast<int>(e.level) > paneLevel_) continue;
    ImGui::PushStyleColor(ImGuiCol_Text, LevelColour(e.level));
    ImGui::TextUnformatted(orv::ConsoleLine(e.level, e.owner, e.text).c_str());
    ImGui::PopStyleColor();
  }
  // Newest last; the pane follows them unless it was scrolled back.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 20) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  ImGui::End();

  // Render only closes the frame and builds the draw data. The clear must come before the drawing,
  // and the views are composed after the widgets.
  ImGui::Render();
  window_->Clear(0.12f, 0.12f, 0.14f);
  renderer_.Render(ImGui::GetDrawData());
  window_->ComposeViews();
}

// A close request still lets this frame be drawn. quit_ is not reset, so later calls return false
// too.
bool DemoWindow::RunFrame() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    ImGui_ImplSDL2_ProcessEvent(&e);
    if (e.type == SDL_QUIT) quit_ = true;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) quit_ = true;
  }
  Draw();
  window_->Swap();
  return !quit_;
}

bool DemoWindow::Screenshot(const std::string& path, std::vector<unsigned char>* rgba) {
  Draw();
  // Pixels are read before the swap, after which the back buffer's contents are undefined. If the
  // PNG fails, rgba is left untouched, but the frame is still shown.
  bool ok = window_->WritePng(path);
  if (ok && rgba) ok = window_->ReadPixels(rgba);
  window_->Swap();
  return ok;
}
