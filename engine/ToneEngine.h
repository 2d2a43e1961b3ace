// The tone engine's whole public surface: the settings record, the curve builder,
// the float pixel transform, the four layout adapters and the float row kernels.
// Pure computation; nothing here calls the host.
#pragma once

#include "engine/BlendInfo.h"
#include "engine/FloatRows.h"
#include "engine/PixelAdapters.h"
#include "engine/PixelTransform.h"
#include "engine/ToneCurve.h"
