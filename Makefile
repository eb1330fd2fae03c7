# Thin wrapper over the CMake presets (see CMakePresets.json).
.PHONY: all build test asan tsan armhf clean

all: build

build:
	cmake --preset default
	cmake --build --preset default

test:
	cmake --workflow --preset default

asan:
	cmake --workflow --preset asan

tsan:
	setarch "$$(uname -m)" -R cmake --workflow --preset tsan

armhf:
	cmake --workflow --preset armhf

clean:
	rm -rf build
