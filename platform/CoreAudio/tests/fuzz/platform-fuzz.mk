# Builds one fuzz target with the platform sources it needs, all instrumented for libFuzzer and the address and
# undefined-behaviour sanitizers. Each object is rebuilt only when its source or a header it includes changed
# (dependency files from -MMD), and the target is relinked only when an object changed.
#   make -f platform-fuzz.mk ROOT=<repository> OUT=<build folder> TARGET=<name> FUZZER=<source>
#        PLATFORMS="<platform folders>" [EXTRA_SOURCES=<files>] [EXTRA_INCLUDES=<folders>]
#        [PKGS=<pkg-config modules>]
ROOT ?= $(error ROOT not set)
OUT ?= $(error OUT not set)
TARGET ?= $(error TARGET not set)
FUZZER ?= $(error FUZZER not set)
PLATFORMS ?=
EXTRA_SOURCES ?=
EXTRA_INCLUDES ?=
PKGS ?=

CXX := $(shell command -v ccache >/dev/null && echo ccache) clang++
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=undefined
PKG_CFLAGS := $(if $(strip $(PKGS)),$(shell pkg-config --cflags $(PKGS)))
PKG_LIBS := $(if $(strip $(PKGS)),$(shell pkg-config --libs $(PKGS)))
INCLUDES := $(patsubst %,-I%,$(wildcard $(ROOT)/platform/*/include) $(EXTRA_INCLUDES)) -I$(ROOT)
SHIM := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))/source_location_shim.h
CXXFLAGS := -std=c++20 -g -O1 -fno-omit-frame-pointer $(SANITIZE) -include $(SHIM) $(INCLUDES) $(PKG_CFLAGS) -MMD -MP

SOURCES := $(sort $(foreach p,$(PLATFORMS),$(wildcard $(ROOT)/platform/$(p)/src/*.cpp))) $(EXTRA_SOURCES)
OBJECTS := $(patsubst $(ROOT)/%.cpp,$(OUT)/obj/%.o,$(SOURCES))
FUZZER_OBJECT := $(OUT)/obj/$(TARGET).o

$(OUT)/$(TARGET): $(OBJECTS) $(FUZZER_OBJECT)
	$(CXX) -fsanitize=fuzzer $(SANITIZE) -rdynamic $^ $(PKG_LIBS) -lpthread -ldl -o $@.tmp
	mv $@.tmp $@

# A source that clang cannot compile (a language feature it lacks) is built by g++ without instrumentation, so
# that the target still builds; the run then says so.
$(OUT)/obj/%.o: $(ROOT)/%.cpp $(MAKEFILE_LIST) $(SHIM)
	@mkdir -p $(@D)
	@rm -f $@.uninstrumented
	@$(CXX) $(CXXFLAGS) -fsanitize=fuzzer-no-link -c $< -o $@ 2>$@.log || { \
	  echo "warning: clang cannot build $(patsubst $(ROOT)/%,%,$<) (see $@.log); built by g++ uninstrumented"; \
	  g++ -std=c++20 -g -O1 $(INCLUDES) $(PKG_CFLAGS) -MMD -MP -c $< -o $@ && touch $@.uninstrumented; }

$(FUZZER_OBJECT): $(FUZZER) $(MAKEFILE_LIST) $(SHIM)
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS) -fsanitize=fuzzer -Wall -Wextra -Werror -c $< -o $@

-include $(OBJECTS:.o=.d) $(FUZZER_OBJECT:.o=.d)
