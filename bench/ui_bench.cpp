// Drawing a whole screen offscreen at the window's size, as the view does on
// every tick. The peer is one plain blit of the background image, the least a
// frame can cost.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <memory>

#include "src/ui/Label.h"
#include "src/ui/LoadScreen.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/OffscreenCanvas.h"
#include "src/ui/Progress.h"
#include "src/ui/Selectable.h"
#include "src/ui/Toolkit.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace {

std::unique_ptr<ui::Screen> Prepared(const char* name) {
  ui::testing::ShippedBundle::Use();
  ui::testing::InstallResolvers();
  Bootstrapper::LocalizedStrings::SetLocale("enUS");
  ui::RefreshDefaultFace();
  auto screen = ui::LoadScreen(name);
  screen->Localize();
  return screen;
}

void ReportFrames(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The language screen is the busiest: sixteen buttons with images and texts in
// five scripts.
void BM_DrawScreen(benchmark::State& state) {
  auto screen = Prepared("language");
  screen->Find<ui::Selectable>("enUS")->SetSelected(true);
  ui::OffscreenCanvas canvas(600, 400);
  for (auto _ : state) {
    canvas.Clear();
    screen->Draw(canvas.Context());
  }
  ReportFrames(state);
}
BENCHMARK(BM_DrawScreen)->Unit(benchmark::kMillisecond);

void BM_DrawInstallScreen(benchmark::State& state) {
  auto screen = Prepared("install");
  screen->Find<ui::Progress>("install_progress")->value = 0.4;
  screen->Find<ui::Label>("install_zone_text")->text = "Installing Quillhaven";
  screen->Find<ui::Label>("install_progress_text")->text = "Installing: 40%";
  ui::OffscreenCanvas canvas(600, 400);
  for (auto _ : state) {
    canvas.Clear();
    screen->Draw(canvas.Context());
  }
  ReportFrames(state);
}
BENCHMARK(BM_DrawInstallScreen)->Unit(benchmark::kMillisecond);

void BM_BlitBackground(benchmark::State& state) {
  ui::testing::ShippedBundle::Use();
  cairo_surface_t* image = cairo_image_surface_create_from_png(
      (ui::testing::ShippedBundle::Path() + "/Contents/Resources/background_setup.png").c_str());
  ui::OffscreenCanvas canvas(600, 400);
  for (auto _ : state) {
    canvas.Clear();
    cairo_set_source_surface(canvas.Context().Cairo(), image, 0, 0);
    cairo_paint(canvas.Context().Cairo());
  }
  cairo_surface_destroy(image);
  ReportFrames(state);
}
BENCHMARK(BM_BlitBackground)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
