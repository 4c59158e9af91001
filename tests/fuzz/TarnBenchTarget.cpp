/*
 * Runs one configuration blob through the presence core on a simulated backend and sorts it as
 * refused, accepted or a fault. The static core context and the platform are reset for each input;
 * the blob is handed to the configuration setter, then, once accepted, read by every getter and
 * uploaded, and the simulator's parameters are compared with what was read. A blob-fault line
 * logged after acceptance also counts as a fault.
 */
#include "fuzz/TarnBenchTarget.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "TarnBenchTestPlatform.hpp"
#include "quillon_hpd_internal.h"
#include "tarn_configuration.h"
#include "tarn_controller.h"

namespace Quillon::Corvane::Fuzz {

Outcome TarnBenchConfiguration(Input input) {
  using namespace TarnBenchTest;
  // One context lives across inputs; quillon_hpd_initialize below resets it on each call.
  static const auto core = std::make_unique<quillon_hpd_context_t>();
  Platform& platform = ThePlatform();
  quillon_hpd_initialize(core.get());
  platform.Reset(Backend::Simulator, core.get());
  TarnSim_set_enabled(platform.sim.get(), 1);
  // A heap copy of exactly the input's size, so any read past the blob leaves the allocation; an
  // empty input passes a null pointer with size 0.
  const std::unique_ptr<uint8_t[]> blob(input.empty() ? nullptr : new uint8_t[input.size()]);
  if (!input.empty()) std::memcpy(blob.get(), input.data(), input.size());

  if (!quillon_hpd_set_configuration(core.get(), blob.get(), input.size())) {
    // A refusal needs at least two log lines, the last saying the data is invalid; the first line
    // becomes the refusal's text.
    if (platform.logs.size() < 2 ||
        platform.logs.back().second.find("] The configuration data is invalid") == std::string::npos)
      return {Verdict::Fault, "refused without the lines that say why:\n" + platform.LogText()};
    return {Verdict::Refused, platform.logs.front().second};
  }

  uint16_t delays[2];
  tarn_common_settings_t common;
  uint32_t flags = 0;
  int32_t motion = 0;
  tarn_configuration_get_sweep_delays(core.get(), delays);
  tarn_configuration_get_common_settings(core.get(), &common);
  tarn_configuration_get_reporting(core.get(), &flags, &motion);
  tarn_configuration_get_detection_parameters(core.get(), &core->settings);
  core->detector.doppler.fftLength = TREVI_FFT_LENGTH;
  tarn_configuration_get_rangedoppler_parameters(core.get(), &core->detector);

  int error = -1;
  const bool uploaded = UploadConfigurationTable(core.get(), core->settings.invariant, &error);
  // Success and TARN_CONFIG_OK must agree both ways.
  if (uploaded != (error == TARN_CONFIG_OK)) return {Verdict::Fault, "upload result and error code disagree"};
  if (uploaded) {
    uint8_t expected[QUILLON_HPD_INVARIANT_BYTES];
    std::memcpy(expected, core->settings.invariant, sizeof expected);
    // The simulator must hold, byte for byte, the read invariant after quillon_hpd_invariant_gain.
    quillon_hpd_invariant_gain(core.get(), expected);
    if (std::memcmp(platform.sim->parameters, expected, sizeof expected) != 0)
      return {Verdict::Fault, "the controller holds other invariant settings than were read"};
  }
  // The zone size is compared only when the default user settings upload succeeds.
  if (tarn_configuration_upload_default_user_settings(core.get(), &core->settings, &error) &&
      platform.sim->parameters[TARN_PARAMETERS_ZONE_BINS] != core->zone_bins)
    return {Verdict::Fault, "the controller holds another zone size than was read"};
  if (platform.Logged("[QUILLON_HPD blob_fault:") != 0)
    return {Verdict::Fault, "a reader went out of bounds after the check passed the blob:\n" + platform.LogText()};
  return {Verdict::Accepted, ""};
}

}  // namespace Quillon::Corvane::Fuzz
