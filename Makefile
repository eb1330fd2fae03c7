# Thin wrapper over the CMake presets (see CMakePresets.json).
.PHONY: all build demo test asan tsan armhf bench fuzz install clean

all: build

build:
	cmake --preset default
	cmake --build --preset default

demo: build
	./build/default/bin/coopkit demo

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
