// The demo's window: the three fields and the eighteen buttons (Dear ImGui), the video view, and
// a pane with the latest log records, each with its level, filtered by level.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ImGuiRendererGLES2.h"
#include "app/ViewController.h"
#include "platform/Log.h"
#include "platform/Window.h"

class DemoWindow {
 public:
  static std::unique_ptr<DemoWindow> Create(ViewController* controller);
  ~DemoWindow();

  // Handles input, draws one frame and shows it. False once the window was asked to close.
  bool RunFrame();
  // Draws one frame and writes it as a PNG file.
  // Draws one frame and writes it as a PNG file (and hands back its RGBA rows from the top).
  bool Screenshot(const std::string& path, std::vector<unsigned char>* rgba = nullptr);

  orv::View* VideoView() { return &videoView_; }
  orv::Window* Window() { return window_.get(); }
  // The latest records' texts, oldest first; the pane shows the same records.
  std::vector<std::string> LogLines();
  struct LogEntry {
    orv::Level level;
    orv::LogOwner owner;
    std::string text;
  };
  std::vector<LogEntry> LogEntries();
  // The pane shows records at this level and more urgent.
  void SetPaneLevel(orv::Level level) { paneLevel_ = static_cast<int>(level); }

  static constexpr int kWidth = 980, kHeight = 620;
  // Where the video view sits in the window.
  static constexpr int kVideoX = 380, kVideoY = 10, kVideoWidth = 588, kVideoHeight = 441;

 private:
  DemoWindow() = default;
  void Draw();
  static void LogSink(const orv::LogRecord& record, void* self);

  std::unique_ptr<orv::Window> window_;
  ImGuiRendererGLES2 renderer_;
  ViewController* vc_ = nullptr;
  orv::View videoView_;
  bool imgui_ = false;
  bool quit_ = false;
  std::mutex logMutex_;
  std::deque<LogEntry> log_;
  int logSink_ = 0;
  int paneLevel_ = static_cast<int>(orv::Level::Trace);
};
