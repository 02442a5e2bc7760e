# Thin wrapper over the CMake presets. `make test` and `make run` install what is missing first.
.PHONY: deps build build-asan test test-asan run bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan

test: build
	@ctest --preset default

test-asan: build-asan
	@ctest --preset asan

run: build
	@scripts/run-stack

bench: build
	@scripts/run-benchmarks

clean:
	rm -rf build
