#pragma once

#include <AVFoundation/AVCaptureDevice.h>
#include <AVFoundation/AVCaptureInput.h>
#include <AVFoundation/AVCaptureOutput.h>
#include <AVFoundation/AVCaptureSession.h>
#include <AVFoundation/AVError.h>
#include <AVFoundation/AVMediaFormat.h>
