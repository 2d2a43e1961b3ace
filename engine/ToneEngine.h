// The tone engine's whole public surface: the settings record, the curve builder,
// the float pixel transform and the four layout adapters. Pure computation; nothing
// here calls the host.
#pragma once

#include "engine/BlendInfo.h"
#include "engine/PixelAdapters.h"
#include "engine/PixelTransform.h"
#include "engine/ToneCurve.h"
