// The shader executor of the simulated device (internal to the layer): it runs the SPIR-V that
// D3DCompile makes from HLSL, one invocation at a time, over the resources a draw binds.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "d3d11.h"
#include "resources.h"

namespace wincompat::d3d11 {

enum class ShaderStage : uint32_t { Vertex = 0, Pixel = 4 };

// What D3DCompile hands out: this header, then the SPIR-V words.
struct ShaderBlobHeader {
  static constexpr uint32_t kMagic = 0x56505357;  // "WSPV"
  uint32_t magic;
  uint32_t stage;  // a ShaderStage
  uint32_t words;
};

// What one stage of a draw reads: views, samplers and constant buffers by register.
struct StageResources {
  Plane views[PipelineState::kViews] = {};
  const D3D11_SAMPLER_DESC* samplers[PipelineState::kSamplers] = {};
  const BYTE* buffers[PipelineState::kBuffers] = {};
  UINT bufferSizes[PipelineState::kBuffers] = {};
};

// A parsed shader: its types, constants, interface variables and instructions.
class ShaderProgram {
 public:
  // Parses SPIR-V words of one entry point. Null with a reason for a module that uses what the
  // executor does not run.
  static std::shared_ptr<ShaderProgram> Parse(const uint32_t* words, size_t count, std::string* error);

  ShaderStage Stage() const { return stage_; }
  // Interface variables: stage inputs and outputs by location (component counts), and built-ins.
  struct Varying {
    uint32_t location;
    uint32_t components;
    uint32_t variable;
  };
  const std::vector<Varying>& Inputs() const { return inputs_; }
  const std::vector<Varying>& Outputs() const { return outputs_; }

 private:
  friend class Invocation;
  struct Type {
    enum Kind { Void, Bool, Int, Float, Vector, Matrix, Array, Struct, Pointer, Image, Sampler, SampledImage, Other } kind = Other;
    uint32_t elem = 0;   // component, column, element or pointee type
    uint32_t count = 0;  // vector size, column count, array length
    uint32_t storage = 0;
    bool sign = false;
    uint32_t slots = 0;  // 32-bit slots a value of this type takes
    uint32_t arrayStride = 0;
    std::vector<uint32_t> members;
    std::vector<uint32_t> memberOffsets;       // bytes, in uniform blocks
    std::vector<uint32_t> memberMatrixStride;  // bytes, with bit 31 set for row-major matrices
  };
  struct Variable {
    uint32_t id = 0, type = 0, storage = 0;  // the pointee type
    uint32_t memory = 0;                     // first slot in invocation memory
    int32_t location = -1, builtin = -1, binding = 0;
    uint32_t initializer = 0;  // a constant id, or 0
  };
  struct Inst {
    uint16_t op = 0;
    uint16_t count = 0;  // operand words after the result
    uint32_t type = 0, result = 0;
    uint32_t first = 0;  // into operands_
    uint32_t dst = 0;    // register of the result
    uint32_t slots = 0;  // slots of the result
  };

  bool Build(const uint32_t* words, size_t count, std::string* error);
  uint32_t Slots(uint32_t type) const { return types_[type].slots; }

  ShaderStage stage_ = ShaderStage::Vertex;
  uint32_t bound_ = 0, glslExt_ = 0, entry_ = 0;
  std::vector<Type> types_;
  std::vector<uint32_t> valueType_;   // type of each id's value
  std::vector<uint32_t> regOffset_;   // register slot of each id's value
  std::vector<uint32_t> constants_;   // initial register file: constants filled in
  std::vector<Variable> variables_;
  std::vector<int32_t> variableOf_;  // id -> index into variables_, or -1
  uint32_t memorySlots_ = 0;
  std::vector<Inst> code_;
  std::vector<uint32_t> operands_;
  std::vector<uint32_t> labelAt_;  // label id -> instruction index
  uint32_t start_ = 0;             // first instruction of the entry function
  std::vector<Varying> inputs_, outputs_;
  std::vector<uint32_t> initialised_;  // private variables set from their initialiser per invocation
  int32_t positionOut_ = -1, vertexIndexIn_ = -1, instanceIndexIn_ = -1, fragCoordIn_ = -1;
};

// One thread's state for running a program many times.
class Invocation {
 public:
  Invocation(const ShaderProgram& program, const StageResources& resources);
  // Inputs before Run: the vertex index, the pixel position, and varyings by location.
  void SetVertexIndex(uint32_t index);
  void SetFragCoord(const float xyzw[4]);
  float* Input(const ShaderProgram::Varying& v);
  // Runs the entry point; false when the invocation was discarded.
  bool Run();
  const float* Output(const ShaderProgram::Varying& v) const;
  // The clip-space position a vertex shader wrote (0,0,0,0 when it wrote none).
  void Position(float out[4]) const;

 private:
  const ShaderProgram& p_;
  const StageResources& res_;
  std::vector<uint32_t> regs_;
  std::vector<uint32_t> mem_;
};

// Reads one texel filtered by a sampler at normalised coordinates (u, v), as float4.
void SamplePlane(const Plane& plane, const D3D11_SAMPLER_DESC& sampler, float u, float v, float out[4]);
// Reads one texel at integer coordinates (0 outside the plane).
void LoadTexel(const Plane& plane, int x, int y, float out[4]);
// Writes a float4 colour into a render-target texel (formats that render targets take).
void StoreTexel(const Plane& plane, int x, int y, const float in[4]);

}  // namespace wincompat::d3d11
