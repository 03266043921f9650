#pragma once
// How the window's web view renders.

namespace voxadeo::config {

// Accelerated compositing costs about 90 MiB of memory across the window's
// processes (GL contexts in the web process) for a page that is a form with
// a few transitions. Without it the page's blurred panels fall back to their
// plain background, which the design allows for.
inline constexpr bool kAcceleratedCompositing = false;

}  // namespace voxadeo::config
