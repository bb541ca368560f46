#include "app/DemoWindow.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_stdlib.h>

#include "platform/Log.h"

std::unique_ptr<DemoWindow> DemoWindow::Create(ViewController* controller) {
  std::unique_ptr<DemoWindow> w(new DemoWindow());
  w->vc_ = controller;
  w->window_ = orv::Window::Create("Orvanta", kWidth, kHeight);
  if (!w->window_) return nullptr;
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // the layout is fixed: nothing to remember
  ImGui::StyleColorsDark();
  w->window_->MakeCurrent();
  if (!ImGui_ImplSDL2_InitForOpenGL(w->window_->SdlWindow(), w->window_->SdlContext()) || !w->renderer_.Init()) {
    orv::LogLine("DemoWindow: the widgets cannot be drawn");
    ImGui::DestroyContext();
    return nullptr;
  }
  w->imgui_ = true;
  // The video view: right of the controls, 4:3, black until a picture comes.
  w->videoView_.SetFrame({kVideoX, kVideoY, kVideoWidth, kVideoHeight});
  w->videoView_.SetBackgroundColor(0, 0, 0, 1);
  w->window_->RootView()->AddSubview(&w->videoView_);
  orv::SetLogSink(&DemoWindow::LogSink, w.get());
  return w;
}

DemoWindow::~DemoWindow() {
  orv::SetLogSink(nullptr, nullptr);
  videoView_.RemoveFromSuperview();
  if (imgui_) {
    window_->MakeCurrent();
    renderer_.Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
  }
}

void DemoWindow::LogSink(const std::string& line, void* self) {
  auto* w = static_cast<DemoWindow*>(self);
  std::lock_guard<std::mutex> lock(w->logMutex_);
  w->log_.push_back(line);
  while (w->log_.size() > 300) w->log_.pop_front();
}

std::vector<std::string> DemoWindow::LogLines() {
  std::lock_guard<std::mutex> lock(logMutex_);
  return std::vector<std::string>(log_.begin(), log_.end());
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
    if (ImGui::Button(a.title, ImVec2(170, 0))) (vc_->*a.act)();
    ++i;
  }
  ImGui::Separator();
  ImGui::Text("Play port: %d", vc_->DecodePort());
  ImGui::End();

  ImGui::SetNextWindowPos(ImVec2(380, 460));
  ImGui::SetNextWindowSize(ImVec2(588, static_cast<float>(kHeight - 470)));
  ImGui::Begin("Log", nullptr, fixed);
  for (const std::string& line : LogLines()) ImGui::TextUnformatted(line.c_str());
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 20) ImGui::SetScrollHereY(1.0f);
  ImGui::End();

  ImGui::Render();
  window_->Clear(0.12f, 0.12f, 0.14f);
  renderer_.Render(ImGui::GetDrawData());
  window_->ComposeViews();
}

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
  bool ok = window_->WritePng(path);
  if (ok && rgba) ok = window_->ReadPixels(rgba);
  window_->Swap();
  return ok;
}
